// A writer killed mid-write leaves every document of the status directory
// whole: the old or the new version, never half of one.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "stenor/foundation/dictation_preferences.h"
#include "stenor/foundation/runtime_preset.h"
#include "stenor/foundation/status_events.h"
#include "stenor/foundation/tray_preset.h"
#include "support/temp_home.h"

namespace stenor {
namespace {

namespace fs = std::filesystem;

// One fixed id for all rounds, so each round replaces the same history file and the kill can land
// during a replacement.
const char* const kHistoryId = "1767175200123-0A1B2C3D";

// Rewrites every document in a loop, one progress byte per round.
[[noreturn]] void writeForever(const fs::path& status, const fs::path& history, int progress) {
  for (std::int64_t round = 0;; ++round) {
    try {
      // The length runs from 1000 (round 0) to 5999 (round 4999) and then starts over, so
      // successive versions differ in size and a mix of two would not parse by luck.
      const std::string text(static_cast<size_t>(1000 + round % 5000), 'x');
      emitStatus("round", text, status, std::to_string(round));
      NativeRuntimePreset preset;
      preset.selection.asrModelId = "model-" + std::to_string(round);
      persistRuntimePreset(preset, status);
      TrayPreset tray;
      tray.offset.x = static_cast<double>(round);
      persistTrayPreset(tray, status);
      DictationPreferences prefs;
      prefs.idleSeconds = round % 2 ? 60 : 900;
      prefs.persist(status);
      writeHistoryEntry({kHistoryId, "2026-12-31T10:00:00Z", "text", std::nullopt, text}, history);
    } catch (...) {
      ::_exit(3);
    }
    // Sent only after all five writers returned, so a byte at the other end stands for one
    // complete round.
    if (::write(progress, "r", 1) != 1) ::_exit(4);
  }
}

TEST(StateDocuments, WriterKilledMidLoopLeavesEveryFileLoadable) {
  support::TempHome home;
  const fs::path status = home.root() / "status";
  const fs::path history = home.root() / "history";
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeEnds[0]);
    writeForever(status, history, pipeEnds[1]);
  }
  ::close(pipeEnds[1]);
  // Let it complete some rounds, so it is surely inside one when killed.
  char buffer[64];
  size_t rounds = 0;
  // One read may return several bytes, hence several rounds. The parent has closed its own write
  // end, so a child that exits early shows as a read of 0 instead of a hang.
  while (rounds < 40) {
    const ssize_t n = ::read(pipeEnds[0], buffer, sizeof buffer);
    ASSERT_GT(n, 0) << "the writer stopped early";
    rounds += static_cast<size_t>(n);
  }
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  ::close(pipeEnds[0]);
  // Tells the kill from an exit of the child's own with status 3 (a writer threw) or 4 (the pipe
  // write failed).
  ASSERT_TRUE(WIFSIGNALED(wstatus));

  EXPECT_NO_THROW(StatusEvent::fromJSON(foundation::parseJSON(support::readText(status / "current.json"))));
  std::istringstream log(support::readText(status / "events.jsonl"));
  for (std::string line; std::getline(log, line);)
    EXPECT_NO_THROW(StatusEvent::fromJSON(foundation::parseJSON(line))) << line.substr(0, 80);
  EXPECT_TRUE(loadRuntimePreset(status));
  // Forty rounds were finished, so the stored offset.x is at least 39 and a preset equal to the
  // default was not read from the file.
  EXPECT_NE(loadTrayPreset(status), TrayPreset{});
  EXPECT_TRUE(DictationPreferences::loadPersisted(status));
  EXPECT_NO_THROW(HistoryEntry::fromJSON(
      foundation::parseJSON(support::readText(history / (std::string(kHistoryId) + ".json")))));
  // Comes last so that a file renamed during the loads above would be found too.
  for (const auto& entry : fs::directory_iterator(status))
    EXPECT_EQ(entry.path().filename().string().find(".corrupt-"), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace stenor
