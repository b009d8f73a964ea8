/*
 * Exercises the catalogue from discovery to finished template in a throwaway install tree, where
 * the helpers are mostly tiny scripts that do nothing. Tests that build commands put their helper
 * files in place first and call discover() afterwards, because its result records which helpers
 * were found at that moment. Table rows carry an optional expected value, and an empty one means
 * the catalogue must refuse. The remaining tests cover the llama-server search, the pairing of
 * speech model files, the contents of the build folder, one template run through command_runner,
 * and the JSON form of a selection.
 */
#include "stenor/runtimes/runtime_catalog.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "foundation/error.h"
#include "stenor/foundation/spike_error.h"
#include "stenor/runtimes/command_runner.h"
#include "stenor/runtimes/llama_speech_spec.h"
#include "support/temp_home.h"

namespace stenor {
namespace {

using support::writeText;

// Callers pass paths whose folders do not exist yet, so writeText has to create them. The mode is
// set afterwards because a helper counts only when it is executable.
void writeExecutable(const fs::path& path, const std::string& text = "#!/bin/sh\nexit 0\n") {
  writeText(path, text);
  ::chmod(path.c_str(), 0755);
}

// An installed agent: <root>/prefix/bin/stenor with share/vantle/runtime beside bin.
class RuntimeCatalogTest : public support::TempHomeTest {
 protected:
  fs::path prefix() const { return tempHome.root() / "prefix"; }
  fs::path runtime() const { return prefix() / "share" / "vantle" / "runtime"; }
  fs::path agent() const { return prefix() / "bin" / "stenor"; }
  void SetUp() override {
    writeExecutable(agent());
    // The runtime folder exists from the start, even while empty: its presence alone decides where
    // llama-server may be looked for.
    fs::create_directories(runtime());
  }
  // Passes agent() explicitly, since the default would search around the running test program. The
  // empty default environment keeps variables set on the developer's machine from changing a
  // result.
  RuntimeBinaries discover(const Environment& environment = {},
                           std::optional<fs::path> storeDB = std::nullopt) const {
    return RuntimeBinaries::discover(storeDB, environment, agent());
  }
};

TEST(RuntimeCatalog, SafeIdentifiers) {
  struct Row {
    std::string text;
    bool safe;
  };
  // The limit is tested on both sides, 200 and 201 characters. The bytes C3 A8 are one accented
  // letter, so letters outside ASCII must pass. "{audio}" is refused because the runner would
  // otherwise take it for a placeholder.
  const std::vector<Row> rows = {
      {"parakeet-v3", true},       {"org/model@v1.2+q4_k:m", true}, {"mod\xC3\xA8le-1", true},
      {std::string(200, 'a'), true}, {std::string(201, 'a'), false}, {"", false},
      {"has space", false},        {"it's", false},                 {"{audio}", false},
      {"a$b", false},              {"a;b", false},                  {"a\nb", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(RuntimeCatalog::isSafeIdentifier(row.text), row.safe);
  }
}

TEST_F(RuntimeCatalogTest, VerifiedArtifactPaths) {
  const fs::path root = tempHome.root();
  fs::create_directories(root / "models" / "y");
  struct Row {
    std::string path;
    std::optional<std::string> expected;
  };
  // In the first row x is never created, yet models/./x/../y becomes models/y, which shows that
  // the dots are removed by text alone. The last row gives its length, 6, so that the NUL and the
  // x after it are kept; a plain literal would end at "/tmp".
  const std::vector<Row> rows = {
      {(root / "models/./x/../y").string(), (root / "models/y").string()},
      {(root / "models/y/").string(), (root / "models/y").string()},
      {"models/y", std::nullopt},
      {(root / "models/{audio}").string(), std::nullopt},
      {(root / "models/missing").string(), std::nullopt},
      {std::string("/tmp\0x", 6), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(RuntimeCatalog::verifiedArtifactPath(row.path), row.expected);
  }
}

TEST_F(RuntimeCatalogTest, SpeechTemplatesPerRuntime) {
  writeExecutable(runtime() / "sonobench");
  writeExecutable(runtime() / "whisper-cli");
  writeExecutable(runtime() / "llama-server");
  // The apostrophe in the folder name forces the quoting to do real work in each template that
  // holds the path.
  const fs::path model = tempHome.root() / "Models" / "o'neil";
  fs::create_directories(model);
  writeText(model / "m.gguf", "");
  writeText(model / "mmproj-m.gguf", "");
  // Neither the store nor its folder is created. Only the path matters: the provider state is
  // named as inference-providers.json in the same folder.
  const RuntimeBinaries binaries = discover({}, tempHome.root() / "db" / "store.sqlite");
  // Inside single quotes an apostrophe needs three steps: close the quote, add an escaped
  // apostrophe, open the quote again. So o'neil is written o'\''neil.
  const std::string q = "'" + tempHome.root().string() + "/Models/o'\\''neil'";
  const std::string agentQ = "'" + agent().string() + "'";
  struct Row {
    std::string runtime;
    std::string modelId;
    std::optional<std::string> expected;
  };
  // A provider's model id must repeat the whole runtime id and a colon before the model's own
  // name: "openai-compatible:groq:whisper-large" splits into provider groq and model
  // whisper-large. An empty name or another provider gives no command. "WHISPER.CPP" is matched
  // without regard to case, but the openai-compatible prefix is not.
  const std::vector<Row> rows = {
      {"aurelo", "parakeet-v3",
       "'" + (runtime() / "sonobench").string() +
           "' --audio {audio} --output {output} --model-id 'parakeet-v3' --model-path " + q},
      {"WHISPER.CPP", "ggml-base",
       "'" + (runtime() / "whisper-cli").string() + "' -m " + q + " -f {audio} -l {language} -otxt -of {output} -np"},
      {"llama.cpp", "voxtral", agentQ + " transcribe-llama --audio {audio} --output {output} --model-dir " + q},
      {"openai-compatible:groq", "openai-compatible:groq:whisper-large",
       agentQ + " transcribe-endpoint --audio {audio} --output {output} --provider-state '" +
           (tempHome.root() / "db" / "inference-providers.json").string() +
           "' --provider-id 'groq' --model-id 'whisper-large'"},
      {"openai-compatible:groq", "openai-compatible:groq:", std::nullopt},
      {"openai-compatible:groq", "openai-compatible:other:m", std::nullopt},
      {"OPENAI-COMPATIBLE:groq", "openai-compatible:groq:m", std::nullopt},
      {"aurelo", "bad id", std::nullopt},
      {"mystery", "m", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.runtime + " " + row.modelId);
    RuntimeModelSelection selection{.asrModelId = row.modelId, .asrRuntimeId = row.runtime,
                                    .asrFamily = "Family", .asrArtifactPath = model.string()};
    auto command = RuntimeCatalog::asrCommand(selection, binaries);
    // Stops the test on a mismatch, so the lines below never dereference an empty command. Rows
    // that expect a refusal end at the continue.
    ASSERT_EQ(command.has_value(), row.expected.has_value());
    if (!command) continue;
    EXPECT_EQ(command->commandTemplate, *row.expected);
    // The ids are reported as the selection spelled them, so "WHISPER.CPP" is not lowered.
    EXPECT_EQ(command->runtimeId, row.runtime);
    EXPECT_EQ(command->family, "Family");
    EXPECT_EQ(command->artifactPath, model.string());
  }
  // Without the store path or the variable there is no provider state.
  EXPECT_FALSE(discover().inferenceProviderState);
  // The variable names the state file directly and needs no store path; the file need not exist.
  EXPECT_EQ(discover({{"VANTLE_STENOR_INFERENCE_PROVIDER_STATE", "/s.json"}}).inferenceProviderState, "/s.json");
}

TEST_F(RuntimeCatalogTest, CleanupTemplateAndFormatChoice) {
  writeExecutable(runtime() / "polisher");
  writeExecutable(runtime() / "llama-completion");
  const fs::path model = tempHome.root() / "m.gguf";
  writeText(model, "");
  const RuntimeBinaries binaries = discover();
  struct Row {
    std::optional<std::string> runtimeId, family, format;
    std::optional<std::string> expectedFormat;
  };
  // A recognised format beats the family, as chatml does for Qwen3. "QWEN3" is not recognised
  // because case counts, so the family decides and Gemma 4 gives gemma4. The family "qwen3" fails
  // for the same reason and leaves nothing to use. The runtime id ignores case but must match as a
  // whole, so "llama.cpp-x" is refused.
  const std::vector<Row> rows = {
      {"llama.cpp", "Qwen3", std::nullopt, "qwen3"},
      {"LLAMA.CPP", "Qwen3", "chatml", "chatml"},
      {"llama.cpp", "Gemma 4", "QWEN3", "gemma4"},
      {"llama.cpp", "qwen3", std::nullopt, std::nullopt},
      {"llama.cpp-x", "Qwen3", std::nullopt, std::nullopt},
      {std::nullopt, "Qwen3", std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.runtimeId.value_or("-") + " " + row.family.value_or("-") + " " + row.format.value_or("-"));
    RuntimeModelSelection selection{.cleanupModelId = "qwen3-1.7b", .cleanupRuntimeId = row.runtimeId,
                                    .cleanupFamily = row.family, .cleanupArtifactPath = model.string(),
                                    .cleanupTemplate = row.format};
    auto command = RuntimeCatalog::cleanupCommand(selection, binaries);
    ASSERT_EQ(command.has_value(), row.expectedFormat.has_value());
    if (!command) continue;
    EXPECT_EQ(command->commandTemplate, "'" + (runtime() / "polisher").string() + "' --binary '" +
                                            (runtime() / "llama-completion").string() + "' --template " +
                                            *row.expectedFormat + " --model '" + model.string() +
                                            "' --mode cleanup --input {input} --output {output}");
    EXPECT_EQ(command->conversationTemplate, row.expectedFormat);
  }
}

// The steps share one tree and depend on their order: the copy in bin is written first and must
// stay ignored until the runtime folder is removed at the end.
TEST_F(RuntimeCatalogTest, LlamaServerSearch) {
  // The prefix's runtime folder exists but holds no llama-server: no fallback.
  writeExecutable(prefix() / "bin" / "llama-server");
  EXPECT_FALSE(llamaServerBinary({}, agent()));
  // An override that is not executable is passed over.
  writeText(tempHome.root() / "not-exec", "");
  EXPECT_FALSE(llamaServerBinary({{"VANTLE_STENOR_LLAMA_SERVER", (tempHome.root() / "not-exec").string()}}, agent()));
  writeExecutable(tempHome.root() / "override");
  // The override wins even though the runtime folder still holds no llama-server.
  EXPECT_EQ(llamaServerBinary({{"VANTLE_STENOR_LLAMA_SERVER", (tempHome.root() / "override").string()}}, agent()),
            tempHome.root() / "override");
  // A link to the agent elsewhere still finds the prefix's copy.
  writeExecutable(runtime() / "llama-server");
  fs::create_directories(tempHome.root() / "elsewhere");
  fs::create_symlink(agent(), tempHome.root() / "elsewhere" / "stenor");
  // The folder "elsewhere" has no share/vantle above it, so the copy is found only if the link is
  // resolved before the prefix is sought.
  EXPECT_EQ(llamaServerBinary({}, tempHome.root() / "elsewhere" / "stenor"), runtime() / "llama-server");
  // Without a runtime folder the copy beside the agent is used.
  fs::remove_all(runtime());
  EXPECT_EQ(llamaServerBinary({}, agent()), prefix() / "bin" / "llama-server");
}

// Adds files one at a time. A missing folder and a model without a projector both give nothing.
// notes.GGUF must not count, or there would be two models and no clear choice. A second projector
// makes the folder ambiguous, and the pair is lost again.
TEST_F(RuntimeCatalogTest, LlamaSpeechModelsNeedOneModelAndOneProjector) {
  const fs::path folder = tempHome.root() / "voxtral";
  EXPECT_FALSE(LlamaSpeechSpec::models(folder));
  writeText(folder / "model.gguf", "");
  EXPECT_FALSE(LlamaSpeechSpec::models(folder));
  writeText(folder / "mmproj-model.gguf", "");
  writeText(folder / "notes.GGUF", "");
  auto found = LlamaSpeechSpec::models(folder);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, folder / "model.gguf");
  EXPECT_EQ(found->second, folder / "mmproj-model.gguf");
  writeText(folder / "mmproj-second.gguf", "");
  EXPECT_FALSE(LlamaSpeechSpec::models(folder));
}

// Discovery looks beside the agent first: a stand-in there would answer a
// user running the built stenor with made-up transcripts.
TEST(BuiltPrograms, NoStandInLiesBesideTheAgent) {
  // Without this check a wrong build folder would let the absence checks below pass for nothing.
  ASSERT_TRUE(fs::exists(support::binaryDirectory() / "stenor"));
  size_t standIns = 0;
  const auto check = [&](const fs::path& file) {
    const std::string name = file.filename().string();
    // Files with an extension are skipped, because helpers are looked up by bare names such as
    // whisper-cli.
    if (name == "CMakeLists.txt" || file.has_extension()) return;
    ++standIns;
    EXPECT_FALSE(fs::exists(support::binaryDirectory() / name)) << name;
  };
  for (const auto& entry : fs::directory_iterator(support::sourceDirectory() / "tests" / "fakes")) {
    if (!entry.is_directory()) {
      check(entry.path());
      continue;
    }
    for (const auto& file : fs::directory_iterator(entry.path())) check(file.path());
  }
  // The built stand-ins, whose sources are named otherwise.
  for (const char* name : {"llama-server", "llama-completion", "paste-target"})
    EXPECT_FALSE(fs::exists(support::binaryDirectory() / name)) << name;
  // Guards against a scan that finds no files and so proves nothing.
  EXPECT_GE(standIns, 7u);
  EXPECT_TRUE(fs::exists(support::binaryDirectory() / "fakes" / "whisper-cli"));
}

// Carries one template through a real shell line. The space in the model path tests the
// catalogue's quoting, and the space and apostrophe in the audio path test the runner's.
TEST_F(RuntimeCatalogTest, WhisperTemplateRunsThroughTheRunner) {
  fs::copy_file(support::binaryDirectory() / "fakes" / "whisper-cli", runtime() / "whisper-cli");
  const fs::path model = tempHome.root() / "ggml base.bin";
  writeText(model, "");
  RuntimeModelSelection selection{.asrModelId = "ggml-base", .asrRuntimeId = "whisper.cpp",
                                  .asrArtifactPath = model.string()};
  auto command = RuntimeCatalog::asrCommand(selection, discover());
  ASSERT_TRUE(command);
  const fs::path audio = tempHome.root() / "it's here.wav";
  const fs::path output = tempHome.root() / "out" / "transcript";
  writeText(audio, "hello from whisper\n");
  const fs::path result = runTranscriptionCommand(command->commandTemplate, audio, output, "auto");
  // The template hands whisper-cli a base name through -of, and the transcript appears under that
  // name with .txt added.
  EXPECT_EQ(result, output.string() + ".txt");
  EXPECT_EQ(support::readText(result), "hello from whisper\n");
  EXPECT_EQ(support::readText(output.string() + ".args"), model.string() + "\n" + audio.string() + "\nauto\n");

  writeText(audio, "nospeech\n");
  // The output path is reused, so the first run's transcript must not be returned as this run's
  // result. FAIL() catches a call that returns normally.
  try {
    runTranscriptionCommand(command->commandTemplate, audio, output, "auto");
    FAIL();
  } catch (const SpikeError& e) {
    EXPECT_EQ(e.errorCase(), SpikeError::Case::noSpeechDetected);
  }
}

// Unset fields are left out when writing, not written as null. When reading, null means unset and
// an unknown key such as "legacy" is ignored, but a value of the wrong type, such as the number 3,
// throws.
TEST(RuntimeModelSelection, JSONKeysAreOptional) {
  RuntimeModelSelection selection{.asrModelId = "a", .cleanupTemplate = "qwen3"};
  const foundation::JSONValue json = selection.toJSON();
  EXPECT_EQ(foundation::writeJSON(json), "{\"asrModelId\":\"a\",\"cleanupTemplate\":\"qwen3\"}");
  EXPECT_EQ(RuntimeModelSelection::fromJSON(json), selection);
  auto read = RuntimeModelSelection::fromJSON(
      foundation::parseJSON("{\"asrFamily\":null,\"legacy\":1,\"cleanupFamily\":\"Qwen3\"}"));
  EXPECT_EQ(read, (RuntimeModelSelection{.cleanupFamily = "Qwen3"}));
  EXPECT_THROW(RuntimeModelSelection::fromJSON(foundation::parseJSON("{\"asrModelId\":3}")), foundation::JSONError);
}

}  // namespace
}  // namespace stenor
