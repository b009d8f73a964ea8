#include <gtest/gtest.h>

#include <signal.h>

#include "stenor/store/local_store.h"
#include "stenor/store/store_test_support.h"
#include "support/child_process.h"
#include "support/wait_until.h"

namespace stenor {
namespace {

using testing_support::StoreTest;

// A dictating agent is killed with SIGKILL mid-dictation; the next start
// marks what it left as failed, and nothing recorded is lost.
class CrashRecoveryTest : public StoreTest {
 protected:
  // Runs the agent until its second dictation is in `phase`, kills it, and
  // returns that dictation's session id.
  std::string killDuring(const std::string& phase) {
    const fs::path ready = tempHome.root() / ("ready-" + phase);
    support::Child agent({(support::binaryDirectory() / "agent_crash_child").string(), dbPath().string(),
                          (tempHome.root() / "status").string(), phase, ready.string()});
    support::waitUntil([&] { return fs::exists(ready); });
    EXPECT_EQ(::kill(agent.pid(), SIGKILL), 0);
    const support::ChildResult ended = agent.wait();
    EXPECT_EQ(ended.signal, SIGKILL) << ended.standardError;
    return support::readText(ready);
  }
  support::ChildResult recoverLast() {
    return support::runChild({(support::binaryDirectory() / "stenor").string(), "recover-last", "--store-db",
                              dbPath().string()});
  }
};

TEST_F(CrashRecoveryTest, TheNextStartFailsTheInterruptedDictationAndKeepsEverythingRecorded) {
  for (const std::string phase : {"recording", "processing"}) {
    SCOPED_TRACE(phase);
    const std::string sid = killDuring(phase);
    ASSERT_FALSE(sid.empty());
    EXPECT_EQ(textOf("SELECT status FROM capture_sessions WHERE id = ?", {sid}), "recording")
        << "the agent died before it could mark anything";

    // What the service does first when it starts again.
    LocalStore(dbPath()).recoverInterruptedCaptures();

    EXPECT_EQ(textOf("SELECT status || '|' || failure_reason FROM capture_sessions WHERE id = ?", {sid}),
              "failed|Capture interrupted before final transcription.");
    EXPECT_NE(textOf("SELECT ended_at FROM capture_sessions WHERE id = ?", {sid}), std::nullopt);
    const auto audio = textOf("SELECT local_path FROM audio_assets WHERE session_id = ?", {sid});
    ASSERT_TRUE(audio.has_value());
    EXPECT_TRUE(fs::exists(*audio)) << "the recording stays";
    EXPECT_EQ(textOf("SELECT raw_text FROM transcript_segments WHERE session_id = ?", {sid}), "the second draft");

    const support::ChildResult recovered = recoverLast();
    EXPECT_EQ(recovered.exitStatus, 0) << recovered.standardError;
    EXPECT_EQ(recovered.standardOutput, "the first dictation\n") << "the last completed dictation";
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM capture_sessions WHERE status = 'completed'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM capture_sessions WHERE status = 'failed'"), 2);
}

}  // namespace
}  // namespace stenor
