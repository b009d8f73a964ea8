#include "stenor/shell/staged_output.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/unique_fd.h"
#include "support/child_process.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace stenor {
namespace {

namespace fs = std::filesystem;

// One-shot commands sharing a folder, as two terminals in one working
// folder would: their staged files, logs and locks.
class StagedOutputRuns : public support::TempHomeTest {
 protected:
  fs::path root() const { return tempHome.root(); }
  fs::path transcript() const { return root() / "transcript.txt"; }
  fs::path audio() {
    const fs::path path = root() / "clip.wav";
    if (!fs::exists(path)) support::writeText(path, "RIFF");
    return path;
  }
  std::vector<std::string> stenor(std::vector<std::string> words) const {
    words.insert(words.begin(), (support::binaryDirectory() / "stenor").string());
    words.insert(words.end(), {"--history-dir", (root() / "history").string(), "--status-dir",
                               (root() / "status").string()});
    return words;
  }
  std::vector<std::string> transcribe(const std::string& command, const fs::path& output) {
    return stenor({"transcribe", "--audio", audio().string(), "--output", output.string(), "--command", command});
  }
  std::vector<std::string> dictateOnce(const std::string& command, const fs::path& output) {
    return stenor({"dictate-once", "--no-copy", "--audio", audio().string(), "--command", command,
                   "--transcript-output", output.string(), "--store-db", (root() / "store.sqlite3").string()});
  }

  // Our private files beside the outputs.
  std::vector<fs::path> stageFiles() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(root()))
      if (StagedOutput::isStageName(entry.path().filename().string())) found.push_back(entry.path());
    return found;
  }
  static bool isLocked(const fs::path& path) {
    const foundation::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
  }
  // As if the run had been going for two minutes.
  static void age(const fs::path& path) {
    const timespec twoMinutesAgo{::time(nullptr) - 120, 0};
    const timespec times[2] = {twoMinutesAgo, twoMinutesAgo};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
};

// A long dictation still at work keeps its staged transcript and its log
// while another run in the same folder starts and ends.
TEST_F(StagedOutputRuns, ARunAtWorkKeepsItsFilesWhateverTheirAge) {
  const fs::path go = root() / "go";
  const std::string slow = "exec 3> {output}; for i in $(seq 2000); do [ -e " + go.string() +
                           " ] && break; sleep 0.01; done; echo 'long dictation text' >&3";
  support::Child first(dictateOnce(slow, transcript()));
  const auto outputOpened = [&] {
    for (const fs::path& file : stageFiles())
      if (file.extension() == ".txt") return true;
    return false;
  };
  support::waitUntil(outputOpened);
  const std::size_t staged = stageFiles().size();  // the output, its log and its lock
  for (const fs::path& file : stageFiles()) age(file);

  const auto second = support::runChild(transcribe("echo 'short note' > {output}", transcript()));
  ASSERT_EQ(second.exitStatus, 0) << second.standardError;
  EXPECT_EQ(second.standardOutput, "short note\n");
  EXPECT_EQ(stageFiles().size(), staged);

  support::writeText(go, "");
  const auto result = first.wait();
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;
  EXPECT_EQ(result.standardOutput, "long dictation text\n");
  EXPECT_EQ(support::readText(transcript()), "long dictation text\n");
  EXPECT_TRUE(stageFiles().empty());
}

// What a killed run left (its staged output, log and lock) goes with the
// next run in the folder, right away.
TEST_F(StagedOutputRuns, AKilledRunsFilesGoWithTheNextRun) {
  const fs::path ready = root() / "ready";
  support::Child killed(
      transcribe("exec 3> {output}; echo partial >&3; : > " + ready.string() + "; exec sleep 60", transcript()));
  support::waitUntil([&] { return fs::exists(ready); });
  const std::vector<fs::path> left = stageFiles();
  ASSERT_GE(left.size(), 2u);  // the output and its log at least
  ::kill(killed.pid(), SIGKILL);
  killed.wait();
  // The tool dies with the command that started it, and its lock with it.
  for (const fs::path& file : left) support::waitUntil([&] { return !isLocked(file); });

  const auto next = support::runChild(transcribe("echo next > {output}", root() / "other.txt"));
  ASSERT_EQ(next.exitStatus, 0) << next.standardError;
  EXPECT_TRUE(stageFiles().empty());
  EXPECT_FALSE(fs::exists(transcript()));
}

// The private names add to the requested one; they are shortened so that a
// name at the file system's limit still works.
TEST_F(StagedOutputRuns, AnOutputNameAtTheFileSystemsLimitIsWritten) {
  const std::size_t limit = static_cast<std::size_t>(::pathconf(root().c_str(), _PC_NAME_MAX));
  const fs::path longest = root() / (std::string(limit - 4, 'n') + ".txt");
  const fs::path roomForTxt = root() / (std::string(limit - 8, 'n') + ".txt");
  const fs::path accented = root() / (std::string(limit - 11, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9.txt");
  struct Row {
    const char* what;
    std::vector<std::string> command;
    fs::path output;
  } rows[] = {
      {"transcribe", transcribe("echo spoken > {output}", longest), longest},
      {"transcribe, .txt appended", transcribe("echo spoken > {output}.txt", roomForTxt),
       roomForTxt.string() + ".txt"},
      {"dictate-once", dictateOnce("echo spoken > {output}", accented), accented},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto run = support::runChild(row.command);
    ASSERT_EQ(run.exitStatus, 0) << run.standardError;
    EXPECT_EQ(run.standardOutput, "spoken\n");
    EXPECT_EQ(support::readText(row.output), "spoken\n");
    EXPECT_TRUE(stageFiles().empty());
  }
}

TEST_F(StagedOutputRuns, APrivateNameLeavesRoomForItsLog) {
  const fs::path folder = root() / "names";
  fs::create_directories(folder);
  const std::size_t limit = static_cast<std::size_t>(::pathconf(folder.c_str(), _PC_NAME_MAX));
  struct Row {
    std::string requested;
    std::string stemKept;  // the private name's stem
    std::string extension;
  } rows[] = {
      {"transcript.txt", "transcript", ".txt"},
      {std::string(limit - 4, 's') + ".txt", std::string(limit - 33, 's'), ".txt"},
      {std::string(limit, 's'), std::string(limit - 29, 's'), ""},
      {"s." + std::string(limit - 2, 'e'), "s", ""},  // no room for the extension: dropped
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.requested.size());
    const StagedOutput output(folder / row.requested);
    const std::string name = output.path().filename().string();
    EXPECT_TRUE(StagedOutput::isStageName(name)) << name;
    EXPECT_EQ(name.substr(0, 1 + row.stemKept.size()), "." + row.stemKept);
    EXPECT_EQ(name.substr(1 + row.stemKept.size(), 8), ".vantle-");
    EXPECT_EQ(name.size(), 1 + row.stemKept.size() + 16 + row.extension.size());
    EXPECT_LE(name.size() + std::string(".runtime.log").size(), limit);
  }
}

}  // namespace
}  // namespace stenor
