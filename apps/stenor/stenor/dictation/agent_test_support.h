#pragma once
// Test parts for AgentRuntimeState: a scripted capture and recogniser, a
// desktop that takes pastes, microphones, and a fixture that owns the main
// queue, a temporary store and a state made of these parts.
//
// The state is real and so are the store, the files and the main queue;
// only what needs a microphone, a speech model or a display is scripted.
// The fixture drains the main queue on the test's thread, which plays the
// agent's main thread.

#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch/cancellation_error.h"
#include "dispatch/serial_queue.h"
#include "input/pasteboard.h"
#include "stenor/dictation/agent_runtime_state.h"
#include "stenor/store/store_test_support.h"
#include "support/wait_until.h"

namespace stenor::testing_support {

// The live text of a scripted recording.
class ScriptedPartials final : public PartialTextSource {
 public:
  std::string partialText() const override {
    std::lock_guard lock(mu_);
    return text_;
  }
  void set(std::string text) {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// A recording that writes a few bytes to its file at start, `recorded`
// when it stops, and does what the test says.
class ScriptedCapture final : public RuntimeCapture {
 public:
  explicit ScriptedCapture(CaptureRequest request) : request(std::move(request)) {
    fs::create_directories(this->request.output.parent_path());
  }

  void start() override {
    std::ofstream(request.output, std::ios::binary) << "RIFF";
    ++starts;
    if (startError) std::rethrow_exception(startError);
  }
  void stop() override {
    ++stops;
    if (recorded) std::ofstream(request.output, std::ios::binary) << *recorded;
  }
  std::optional<std::string> failure() const override {
    std::lock_guard lock(mu_);
    return failure_;
  }
  std::int64_t normalizedLevel() const override { return level; }
  std::vector<float> meterBands() const override { return bands; }
  std::optional<std::string> activeInputId() const override { return "mic-1"; }
  std::optional<std::string> lastActiveInputName() const override { return inputName; }
  bool liveRunning() const override { return starts > stops; }
  std::int64_t frameCount() const override { return 0; }
  std::shared_ptr<PartialTextSource> partials() const override {
    std::lock_guard lock(mu_);
    return partials_;
  }
  void setPartials(std::shared_ptr<PartialTextSource> partials) override {
    std::lock_guard lock(mu_);
    partials_ = std::move(partials);
  }
  void fail(std::string message) {
    std::lock_guard lock(mu_);
    failure_ = std::move(message);
  }

  CaptureRequest request;
  std::optional<std::string> recorded;  // the file's bytes once stopped
  std::exception_ptr startError;
  int starts = 0;
  int stops = 0;
  std::int64_t level = 37;
  std::vector<float> bands = std::vector<float>(9, 0.5f);
  std::optional<std::string> inputName = "Desk Microphone";

 private:
  mutable std::mutex mu_;
  std::optional<std::string> failure_;
  std::shared_ptr<PartialTextSource> partials_;
};

// Answers each dictation with `output`, or throws `error`; with `hold` set,
// waits until release() or the dictation's cancellation first.
class ScriptedRecognizer {
 public:
  DictationRecognizer function() {
    return [this](const ActiveLiveDictation& dictation, const DictationStage& stage, std::stop_token stop) {
      std::unique_lock lock(mu_);
      seen.push_back(dictation);
      ++waiting_;
      changed_.notify_all();
      changed_.wait(lock, stop, [&] { return !hold; });
      --waiting_;
      if (stop.stop_requested()) throw dispatch::CancellationError();
      for (const auto& word : stages) stage(word);
      if (error) std::rethrow_exception(error);
      return output;
    };
  }
  void release() {
    std::lock_guard lock(mu_);
    hold = false;
    changed_.notify_all();
  }
  // Blocks until a dictation waits in the recogniser.
  void awaitWaiting() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return waiting_ > 0; });
  }
  int waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

  DictationOutput output{.rawText = "hello world"};
  std::exception_ptr error;
  std::vector<std::string> stages;
  bool hold = false;
  std::vector<ActiveLiveDictation> seen;

 private:
  std::mutex mu_;
  std::condition_variable_any changed_;
  int waiting_ = 0;
};

// A desktop whose applications take a paste by reading the clipboard at
// once; time moves only by the inserter's waits. Thread-safe: the state asks
// it on the main thread while an inserter pastes on a job.
class PasteDesktop final : public InsertionEnvironment {
 public:
  input::Pasteboard& pasteboard() override { return board; }
  std::optional<InsertionTarget> target(std::int32_t pid) override {
    std::lock_guard lock(mu_);
    const auto it = apps.find(pid);
    return it == apps.end() ? std::nullopt : std::optional(it->second);
  }
  bool isAccessibilityTrusted() override {
    std::lock_guard lock(mu_);
    return trusted;
  }
  std::optional<std::int32_t> frontmostProcessID() override {
    std::lock_guard lock(mu_);
    return frontmost;
  }
  void activate(std::int32_t pid) override {
    std::lock_guard lock(mu_);
    frontmost = pid;
  }
  double uptime() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool isSecureInputEnabled() override { return false; }
  bool postPasteShortcut() override {
    std::optional<std::int32_t> front;
    bool takes = false;
    {
      std::lock_guard lock(mu_);
      front = frontmost;
      takes = front && apps.count(*front) && takesPaste;
    }
    if (takes) {
      const std::string text = board.request(input::kPlainTextType).value_or("");
      std::lock_guard lock(mu_);
      pasted[*front].push_back(text);
    }
    return true;
  }
  void wait(double seconds) override {
    std::lock_guard lock(mu_);
    now_ += seconds;
  }
  std::vector<std::string> pastedInto(std::int32_t pid) {
    std::lock_guard lock(mu_);
    return pasted[pid];
  }
  std::optional<std::string> clipboardText() { return board.request(input::kPlainTextType); }

  input::MemoryPasteboard board;
  std::map<std::int32_t, InsertionTarget> apps;
  std::optional<std::int32_t> frontmost;
  bool trusted = true;
  bool takesPaste = true;

 private:
  std::mutex mu_;
  double now_ = 100.0;
  std::map<std::int32_t, std::vector<std::string>> pasted;
};

class ScriptedMicrophones final : public AudioInputSource {
 public:
  AudioInputHardware read() const override {
    std::lock_guard lock(mu_);
    return hardware;
  }
  void set(AudioInputHardware value) {
    std::lock_guard lock(mu_);
    hardware = std::move(value);
  }

 private:
  mutable std::mutex mu_;
  AudioInputHardware hardware{.records = {{.audioObjectId = 1, .id = "mic-1", .name = "Desk Microphone"}},
                              .defaultDeviceId = 1};
};

inline constexpr std::int32_t kEditorPid = 4242;

class AgentRuntimeTest : public StoreTest {
 protected:
  void SetUp() override {
    desktop->apps[kEditorPid] = {kEditorPid, "Editor", "org.example.Editor"};
    desktop->frontmost = kEditorPid;
  }
  void TearDown() override { state.reset(); }

  // The parts of a state made of the scripted pieces; `customize` may change them.
  AgentRuntimeParts parts() {
    AgentRuntimeParts made;
    made.postToMain = [this](std::function<void()> work) { mainQueue.async(std::move(work)); };
    made.clock = &clock;
    made.makeCapture = [this](const CaptureRequest& request) {
      auto capture = std::make_shared<ScriptedCapture>(request);
      if (prepareCapture) prepareCapture(*capture);
      captures.push_back(capture);
      return capture;
    };
    made.recognize = recognizer.function();
    made.audioInputs = &microphones;
    made.desktop = [this] { return desktop; };
    made.prepareSpeechModel = [](const std::optional<std::string>&, const DictationPreferences&) {
      return std::shared_ptr<PreparedSpeechModel>();
    };
    made.startResidentSpeech = [](const auto&, const auto&, const auto&) {};
    made.prewarmCleanup = [](const auto&, const auto&, const auto&) {};
    return made;
  }

  AgentRuntimeState& makeState(AgentRuntimeParts made) {
    state = AgentRuntimeState::create(std::move(made));
    state->makeInserter = [this] {
      return TextInserter(desktop, TextInserter::Timing{.activation = 1.0, .consumption = 1.2, .settle = 0.25,
                                                        .poll = 0.015});
    };
    state->onReceipt = [this](const DictationReceipt& made) { receipts.push_back(made); };
    state->onStateChange = [this] { ++stateChanges; };
    return *state;
  }
  AgentRuntimeState& makeState() { return makeState(parts()); }

  DictationStartRequest request(std::string mode = "talk") {
    return {.commandTemplate = "speech {audio} {output}",
            .asrModelId = "parakeet-test",
            .asrRuntimeId = "whisper.cpp",
            .asrFamily = "whisper",
            .mode = std::move(mode),
            .storeDB = dbPath(),
            .statusDir = tempHome.root() / "status"};
  }

  // Drains the main queue until `ready` holds.
  template <typename Predicate>
  void runUntil(Predicate ready) {
    support::waitUntil([&] {
      mainQueue.drain();
      return ready();
    });
  }
  void drain() { mainQueue.drain(); }

  static std::string status(const JSONValue& result) { return *result.member("status")->asString(); }
  static std::string message(const JSONValue& result) { return *result.member("message")->asString(); }
  static std::optional<std::string> recordId(const JSONValue& result) {
    const auto* id = result.member("recordId")->asString();
    return id ? std::optional(*id) : std::nullopt;
  }

  // Declared before the state: the state's jobs post to the queue until it goes.
  dispatch::MainQueue mainQueue;
  std::shared_ptr<PasteDesktop> desktop = std::make_shared<PasteDesktop>();
  ScriptedMicrophones microphones;
  ScriptedRecognizer recognizer;
  std::function<void(ScriptedCapture&)> prepareCapture;
  std::vector<std::shared_ptr<ScriptedCapture>> captures;
  std::vector<DictationReceipt> receipts;
  int stateChanges = 0;
  std::shared_ptr<AgentRuntimeState> state;
};

}  // namespace stenor::testing_support
