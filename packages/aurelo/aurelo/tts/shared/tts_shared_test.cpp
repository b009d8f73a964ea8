/*
 * Covers the small shared pieces of synthesis: the cache root, preset names, error texts, voice
 * file stems and the back-end order. The cache tests run on a fixture with a temporary home and
 * look at the real file system after each call. Most of the others are tables of inputs and
 * expected results, where adding a case means adding a row.
 */
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "aurelo/tts/shared/tts_backend.h"
#include "aurelo/tts/shared/tts_cache_directory.h"
#include "aurelo/tts/shared/tts_compute_unit_preset.h"
#include "aurelo/tts/shared/tts_constants.h"
#include "aurelo/tts/shared/tts_error.h"
#include "aurelo/tts/shared/tts_text_support.h"
#include "support/case_texts.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using Preset = TtsComputeUnitPreset;

// `ensure` builds its path from the home directory, so these tests need the fixture's home in
// place before they call it.
class TtsCacheDirectoryTest : public support::TempHomeTest {};

TEST_F(TtsCacheDirectoryTest, CreatesTheRootBelowHome) {
  fs::path root = TtsCacheDirectory::ensure();
  EXPECT_EQ(root, tempHome.home() / ".cache" / "aurelo");
  EXPECT_TRUE(fs::is_directory(root));
  // A second call finds it and returns the same folder.
  EXPECT_EQ(TtsCacheDirectory::ensure(), root);
}

TEST_F(TtsCacheDirectoryTest, PlainFileAtThePathIsReturnedAsItIs) {
  fs::path root = tempHome.home() / ".cache" / "aurelo";
  support::writeText(root, "not a folder");
  // The file makes `stat` succeed, so no folder creation is attempted and the path comes back
  // unchanged.
  EXPECT_EQ(TtsCacheDirectory::ensure(), root);
  EXPECT_TRUE(fs::is_regular_file(root));
}

TEST_F(TtsCacheDirectoryTest, UncreatableRootThrowsThePlatformError) {
  // ".cache" is a plain file, so the root below it cannot be made (ENOTDIR).
  support::writeText(tempHome.home() / ".cache", "file");
  // `stat` fails for the path below a plain file just as it does for a missing one, so `ensure`
  // goes on to create the folder, and that is the step that throws.
  EXPECT_THROW(TtsCacheDirectory::ensure(), foundation::PlatformError);
  EXPECT_TRUE(fs::is_regular_file(tempHome.home() / ".cache"));
}

TEST(TtsComputeUnitPresetTest, CliNames) {
  struct Row {
    const char* text;
    std::optional<Preset> expected;
  };
  // The last four rows are near misses. Blanks are not trimmed, "cpu_only" has an underscore where
  // the table has a hyphen, and "allAne " lower-cases to "allane ", which is no alias, with or
  // without its blank.
  const Row rows[] = {
      {"default", Preset::default_},     {"DEFAULT", Preset::default_},
      {"all-ane", Preset::allAne},       {"ANE", Preset::allAne},
      {"Neural-Engine", Preset::allAne}, {"cpu-and-gpu", Preset::cpuAndGpu},
      {"CpuAndGpu", Preset::cpuAndGpu},  {"gpu", Preset::cpuAndGpu},
      {"cpu-only", Preset::cpuOnly},     {"cpu", Preset::cpuOnly},
      {"cpuonly", Preset::cpuOnly},      {"ane-tail-gpu", Preset::aneTailGpu},
      {"aneTailGpu", Preset::aneTailGpu}, {"M5", Preset::aneTailGpu},
      {" cpu", std::nullopt},            {"cpu_only", std::nullopt},
      {"", std::nullopt},                {"allAne ", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(ttsComputeUnitPresetFromCliValue(row.text), row.expected);
  }
}

TEST(TtsComputeUnitPresetTest, RawValuesNamesAndUnits) {
  struct Row {
    Preset preset;
    const char* raw;
    const char* cli;
    std::optional<coreml::MLComputeUnits> units;
  };
  const Row rows[] = {
      {Preset::default_, "default", "default", std::nullopt},
      {Preset::allAne, "allAne", "all-ane", coreml::MLComputeUnits::cpuAndNeuralEngine},
      {Preset::cpuAndGpu, "cpuAndGpu", "cpu-and-gpu", coreml::MLComputeUnits::cpuAndGPU},
      {Preset::cpuOnly, "cpuOnly", "cpu-only", coreml::MLComputeUnits::cpuOnly},
      {Preset::aneTailGpu, "aneTailGpu", "ane-tail-gpu", std::nullopt},
  };
  // An assertion that stops the test, because the loop uses the row number as an index into the
  // preset list and must not run past its end.
  ASSERT_EQ(allTtsComputeUnitPresets.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.raw);
    // Ties the list's order to the order of the rows, so reordering the presets fails here.
    EXPECT_EQ(allTtsComputeUnitPresets[i], row.preset);
    EXPECT_EQ(rawValue(row.preset), row.raw);
    EXPECT_EQ(cliValue(row.preset), row.cli);
    EXPECT_EQ(uniformUnits(row.preset), row.units);
    EXPECT_EQ(ttsComputeUnitPresetFromRawValue(row.raw), row.preset);
    // Every command-line name reads back as its own preset.
    EXPECT_EQ(ttsComputeUnitPresetFromCliValue(row.cli), row.preset);
  }
  // Raw values are matched exactly: neither a different case nor the command-line spelling is
  // accepted.
  EXPECT_EQ(ttsComputeUnitPresetFromRawValue("allane"), std::nullopt);
  EXPECT_EQ(ttsComputeUnitPresetFromRawValue("all-ane"), std::nullopt);
}

TEST(TTSErrorTest, Descriptions) {
  // An empty payload still fills its placeholder, which leaves "Processing failed: " with its
  // trailing blank.
  support::expectCaseTexts<TTSError>(
      {
          {TTSError::downloadFailed("timeout"), "Download failed: timeout"},
          {TTSError::corruptedModel("bert"), "Model bert is corrupted"},
          {TTSError::modelNotFound("X"), "Model X not found"},
          {TTSError::processingFailed(""), "Processing failed: "},
      },
      "Aurelo.TTSError");
}

// Whatever a voice name holds, its file stem cannot leave the voices
// folder: a letter that a "/" or "." follows does not carry it along.
TEST(VoiceFileStemTest, KeepsOnlyLettersNumbersAndUnderscores) {
  // Different voices can share a stem: the combining accent after "cafe" is not alphabetic and is
  // dropped, while the precomposed "é" is a single letter and stays. A name without any letter,
  // number or "_" gives an empty stem.
  const std::pair<std::string, std::string> rows[] = {
      {"af_heart", "af_heart"},
      {"../../secret", "secret"},
      {"ANE/af heart", "ANEafheart"},
      {"\xe0\xb5\x8e/secret", "\xe0\xb5\x8esecret"},
      {"\xe0\xb5\x8e.\xe0\xb5\x8e./secret", "\xe0\xb5\x8e\xe0\xb5\x8esecret"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"cafe\xcc\x81", "cafe"},
      {"./", ""},
  };
  for (const auto& [voice, stem] : rows) EXPECT_EQ(ttstext::voiceFileStem(voice), stem) << voice;
}

TEST(TtsBackendTest, OrderAndRecommendedVoice) {
  // The first and last positions are checked, since clients may rely on the order of the list.
  EXPECT_EQ(allTtsBackends[0], TtsBackend::pocketTts);
  EXPECT_EQ(allTtsBackends[3], TtsBackend::supertonic3);
  EXPECT_STREQ(TtsConstants::recommendedVoice, "af_heart");
}

}  // namespace
}  // namespace aurelo
