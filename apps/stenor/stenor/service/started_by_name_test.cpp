// The built stenor started by its bare name ("stenor", as a shell finds it on
// PATH) from a folder that holds decoy programs named like its helpers: it
// must find its helpers, and name itself, from the program that runs, never
// from the current folder.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "foundation/json.h"
#include "stenor/service/agent_process_test_support.h"

namespace stenor::testing {
namespace {

using foundation::parseJSON;

// The test's current folder for its lifetime (children inherit it).
class CurrentFolder {
 public:
  explicit CurrentFolder(const fs::path& folder) : previous_(fs::current_path()) { fs::current_path(folder); }
  ~CurrentFolder() { fs::current_path(previous_); }
  CurrentFolder(const CurrentFolder&) = delete;
  CurrentFolder& operator=(const CurrentFolder&) = delete;

 private:
  fs::path previous_;
};

class StartedByName : public support::TempHomeTest {
 protected:
  StartedByName() {
    tempHome.setEnv("VANTLE_STENOR_DISABLE_UI", "1");
    fs::create_directories(decoys());
    for (const char* name : {"stenor", "llama-server", "whisper-cli", "sonobench"}) {
      const fs::path decoy = decoys() / name;
      support::writeText(decoy, "#!/bin/sh\ntouch \"" + ran().string() + "\"\nexit 3\n");
      ::chmod(decoy.c_str(), 0755);
    }
    // A llama.cpp speech model folder and a whisper.cpp model file.
    support::writeText(models() / "speech.gguf", "model");
    support::writeText(models() / "mmproj-speech.gguf", "projector");
    support::writeText(root() / "ggml-base.bin", "model");
  }

  fs::path root() const { return tempHome.root(); }

  // Half a second of silence, 16 kHz mono 16-bit.
  fs::path silence() const {
    const std::uint32_t dataBytes = 16000;
    std::string wav = "RIFF";
    auto put = [&](std::uint32_t value, int bytes) {
      for (int i = 0; i < bytes; ++i) wav.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    };
    put(36 + dataBytes, 4);
    wav += "WAVEfmt ";
    put(16, 4), put(1, 2), put(1, 2), put(16000, 4), put(32000, 4), put(2, 2), put(16, 2);
    wav += "data";
    put(dataBytes, 4);
    wav.append(dataBytes, '\0');
    const fs::path path = root() / "silence.wav";
    support::writeText(path, wav);
    return path;
  }
  fs::path decoys() const { return root() / "work"; }
  fs::path models() const { return root() / "llama-model"; }
  fs::path ran() const { return root() / "a-decoy-ran"; }

  // stenor with `words` after its name, started as "stenor" in the decoys' folder.
  support::ChildResult byName(const std::vector<std::string>& words) {
    std::vector<std::string> argv{"stenor"};
    argv.insert(argv.end(), words.begin(), words.end());
    const CurrentFolder here(decoys());
    support::Child child(argv, {}, builtAgent());
    return child.wait();
  }

  // A system-wide copy of the tool would be found, rightly, in place of nothing.
  static bool systemHas(const std::string& tool) {
    for (const char* folder : {"/usr/local/bin/", "/usr/bin/"})
      if (::access((std::string(folder) + tool).c_str(), X_OK) == 0) return true;
    return false;
  }
};

TEST_F(StartedByName, TheLaunchAgentNamesTheRunningProgram) {
  const auto run = byName({"launch-agent-plist"});
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_NE(run.standardOutput.find("<string>" + builtAgent().string() + "</string>"), std::string::npos)
      << run.standardOutput;
  EXPECT_EQ(run.standardOutput.find(decoys().string()), std::string::npos) << run.standardOutput;
}

TEST_F(StartedByName, TranscribeLlamaRunsNoServerFromTheCurrentFolder) {
  if (systemHas("llama-server")) GTEST_SKIP() << "this machine has its own llama-server";
  const auto run = byName({"transcribe-llama", "--audio", silence().string(), "--output",
                           (root() / "out.txt").string(), "--model-dir", models().string()});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_FALSE(fs::exists(ran())) << "the llama-server of the current folder was run";
}

TEST_F(StartedByName, ServeTakesNoHelperFromTheCurrentFolder) {
  if (systemHas("llama-server") || systemHas("whisper-cli")) GTEST_SKIP() << "this machine has its own tools";
  const fs::path socket = root() / "run" / "agent.sock";
  const fs::path statusDir = root() / "status";
  std::optional<support::Child> agent;
  {
    const CurrentFolder here(decoys());
    agent.emplace(std::vector<std::string>{"stenor", "serve", "--socket", socket.string(), "--status-dir",
                                           statusDir.string(), "--store-db", (root() / "store.sqlite3").string()},
                  support::Environment{}, builtAgent());
  }
  waitForStage(statusDir, "contract-server-listening");
  struct Row {
    const char* runtime;
    fs::path artifact;
  };
  for (const Row& row : {Row{"whisper.cpp", root() / "ggml-base.bin"}, Row{"llama.cpp", models()}}) {
    SCOPED_TRACE(row.runtime);
    const std::string params = R"({"modelId": "m", "asrRuntimeId": ")" + std::string(row.runtime) +
                               R"(", "modelArtifactPaths": {"m": ")" + row.artifact.string() + R"("}})";
    const std::string answer = testing::exchange(
        socket, R"({"id":"t","method":"configureDictationRuntime","params":)" + params + R"(,"version":1})" "\n");
    const foundation::JSONValue response = parseJSON(answer);
    const auto* result = response.member("result");
    ASSERT_TRUE(result && result->member("message")) << answer;
    EXPECT_EQ(*result->member("message")->asString(),
              "No speech model selected. Install one in Models before recording.");
  }
  EXPECT_FALSE(fs::exists(ran()));
}

}  // namespace
}  // namespace stenor::testing
