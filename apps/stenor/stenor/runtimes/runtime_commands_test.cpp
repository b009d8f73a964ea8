// The environment's command overrides and their precedence over the
// runtime catalogue.
#include "stenor/runtimes/runtime_commands.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace stenor {
namespace {

// Fills RuntimeBinaries by hand instead of calling discover(), so no helper program has to exist.
// The model file does have to, because the catalogue accepts only an artifact path that exists.
class RuntimeCommandsTest : public support::TempHomeTest {
 protected:
  RuntimeCommandsTest() {
    // A whisper.cpp model the catalogue can build a command for.
    model = tempHome.root() / "ggml-base.bin";
    support::writeText(model, "model");
    binaries.agent = tempHome.root() / "stenor";
    binaries.whisperCLI = tempHome.root() / "whisper-cli";
  }
  RuntimeModelSelection whisper() const {
    return {.asrModelId = "whisper-base", .asrRuntimeId = "whisper.cpp", .asrArtifactPath = model.string()};
  }

  fs::path model;
  RuntimeBinaries binaries;
};

TEST_F(RuntimeCommandsTest, SpeechOverrideWinsOverTheSelection) {
  const Environment env{{"VANTLE_STENOR_ASR_COMMAND", "pocketsphinx_continuous -infile {audio}"},
                        {"VANTLE_STENOR_ASR_MODEL_ID", "sphinx"},
                        {"VANTLE_STENOR_ASR_RUNTIME_ID", "pocketsphinx"}};
  // Runs once with a selection the catalogue could serve and once with none; the result must be
  // the same.
  for (const auto& selection : {std::optional<RuntimeModelSelection>(whisper()), std::optional<RuntimeModelSelection>()}) {
    auto command = resolvedASRCommand(selection, binaries, env);
    ASSERT_TRUE(command);
    EXPECT_EQ(command->commandTemplate, "pocketsphinx_continuous -infile {audio}");
    EXPECT_EQ(command->modelId, "sphinx");
    EXPECT_EQ(command->runtimeId, "pocketsphinx");
    EXPECT_EQ(command->family, std::nullopt);
    // The selection in the first pass does have an artifact path. It must not leak into the
    // override's result, which holds only what the environment gave.
    EXPECT_EQ(command->artifactPath, std::nullopt);
  }
}

TEST_F(RuntimeCommandsTest, BlankSpeechOverrideFallsBackToTheCatalogue) {
  // A variable holding only white space must behave like one that is not set.
  for (const Environment& env : {Environment{}, Environment{{"VANTLE_STENOR_ASR_COMMAND", " \n\t"}}}) {
    auto command = resolvedASRCommand(whisper(), binaries, env);
    ASSERT_TRUE(command);
    EXPECT_NE(command->commandTemplate.find("whisper-cli"), std::string::npos);
    EXPECT_EQ(command->modelId, "whisper-base");
    // With neither an override nor a selection there is nothing to build from, so no command
    // results.
    EXPECT_EQ(resolvedASRCommand(std::nullopt, binaries, env), std::nullopt);
  }
}

TEST_F(RuntimeCommandsTest, CleanupOverrideNeedsBothPlaceholders) {
  struct Row {
    std::string command;
    // Each placeholder is left out in turn, because a cleanup command needs both its input and its
    // output.
    bool used;
  } rows[] = {{"polish {input} {output}", true}, {"polish {input}", false}, {"polish {output}", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    const Environment env{{"VANTLE_STENOR_CLEANUP_COMMAND", row.command}, {"VANTLE_STENOR_CLEANUP_MODEL_ID", "m"}};
    // No selection is passed, so a refused override shows up as no command instead of being hidden
    // by the catalogue's.
    auto command = resolvedCleanupCommand(std::nullopt, binaries, env);
    EXPECT_EQ(command.has_value(), row.used);
    if (command) {
      EXPECT_EQ(command->commandTemplate, row.command);
      EXPECT_EQ(command->modelId, "m");
      EXPECT_EQ(command->artifactPath, std::nullopt);
      EXPECT_EQ(command->conversationTemplate, std::nullopt);
    }
  }
}

}  // namespace
}  // namespace stenor
