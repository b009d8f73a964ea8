// A dictating agent for the crash-recovery test: it completes one dictation,
// then starts a second and keeps it recording (or processing) until it is
// killed. The state is the agent's own; capture and recognition are
// scripted.
//
//   agent_crash_child STORE STATUS-DIR recording|processing READY-FILE
//
// READY-FILE receives the second dictation's session id once it is in the
// asked-for state.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "stenor/dictation/agent_test_support.h"

namespace {

using namespace stenor;
using testing_support::ScriptedCapture;
using testing_support::ScriptedPartials;
using testing_support::ScriptedRecognizer;

template <typename Predicate>
void drainUntil(dispatch::MainQueue& queue, Predicate ready) {
  while (!ready()) {
    queue.drain();
    ::usleep(1000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: agent_crash_child STORE STATUS-DIR recording|processing READY-FILE\n");
    return 2;
  }
  const fs::path store = argv[1];
  const fs::path statusDir = argv[2];
  const std::string phase = argv[3];
  const fs::path ready = argv[4];

  dispatch::MainQueue mainQueue;
  ScriptedRecognizer recognizer;
  std::shared_ptr<ScriptedCapture> capture;
  testing_support::ScriptedMicrophones microphones;
  AgentRuntimeParts parts;
  parts.postToMain = [&](std::function<void()> work) { mainQueue.async(std::move(work)); };
  parts.makeCapture = [&](const CaptureRequest& request) { return capture = std::make_shared<ScriptedCapture>(request); };
  parts.recognize = recognizer.function();
  parts.audioInputs = &microphones;
  parts.prewarmCleanup = [](const auto&, const auto&, const auto&) {};
  auto state = AgentRuntimeState::create(parts);
  int receipts = 0;
  state->onReceipt = [&](const DictationReceipt&) { ++receipts; };

  const DictationStartRequest request{.commandTemplate = "speech {audio} {output}",
                                      .asrModelId = "parakeet-test",
                                      .asrRuntimeId = "whisper.cpp",
                                      .mode = "notes",
                                      .storeDB = store,
                                      .statusDir = statusDir};
  recognizer.output = {.rawText = "the first dictation"};
  state->startDictation(request);
  state->stopDictation();
  drainUntil(mainQueue, [&] { return receipts == 1; });

  DictationStartRequest second = request;
  second.mode = "talk";
  state->startDictation(second);
  auto partials = std::make_shared<ScriptedPartials>();
  capture->setPartials(partials);
  partials->set("the second draft");
  state->refreshLivePartial();
  if (phase == "processing") {
    recognizer.hold = true;
    state->stopDictation();
    recognizer.awaitWaiting();
  }
  {
    const fs::path partial = ready.string() + ".partial";
    std::ofstream(partial) << state->sessionId.value_or("");
    fs::rename(partial, ready);
  }
  for (;;) ::pause();
}
