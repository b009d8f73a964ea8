/*
 * Pins the strings and numbers that PocketTTS settings and errors map to: language names with
 * their layer counts and folders, placement names, and error texts with their codes and domain.
 * Languages are checked in both directions, from value to name and back, and unknown names must
 * give nullopt rather than a default.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "aurelo/tts/pocket/pocket_tts_constants.h"
#include "aurelo/tts/pocket/pocket_tts_error.h"

namespace aurelo {
namespace {

TEST(PocketTtsLanguageTest, RawValuesRoundTripAndFolders) {
  struct Row {
    PocketTtsLanguage language;
    const char* raw;
    int layers;
  };
  // Listed in the order of kAllPocketTtsLanguages, since the loop compares the two by index.
  // French has just the 24-layer variant.
  const Row rows[] = {
      {PocketTtsLanguage::english, "english", 6},         {PocketTtsLanguage::french24L, "french_24l", 24},
      {PocketTtsLanguage::german, "german", 6},           {PocketTtsLanguage::german24L, "german_24l", 24},
      {PocketTtsLanguage::italian, "italian", 6},         {PocketTtsLanguage::italian24L, "italian_24l", 24},
      {PocketTtsLanguage::portuguese, "portuguese", 6},   {PocketTtsLanguage::portuguese24L, "portuguese_24l", 24},
      {PocketTtsLanguage::spanish, "spanish", 6},         {PocketTtsLanguage::spanish24L, "spanish_24l", 24},
  };
  // Must stop the test on a mismatch, because the loop below indexes the list with the row count.
  ASSERT_EQ(kAllPocketTtsLanguages.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].raw);
    EXPECT_EQ(kAllPocketTtsLanguages[i], rows[i].language);
    EXPECT_EQ(rawValue(rows[i].language), rows[i].raw);
    EXPECT_EQ(pocketTtsLanguage(rows[i].raw), rows[i].language);
    EXPECT_EQ(transformerLayers(rows[i].language), rows[i].layers);
    // The folder is built from the raw name, so french_24l gives v2.1/french_24l; renaming a raw
    // value would move the folder too.
    EXPECT_EQ(repoSubdirectory(rows[i].language), std::string("v2.1/") + rows[i].raw);
  }
}

TEST(PocketTtsLanguageTest, UnknownRawValuesGiveNothing) {
  // Matching is exact: case, a missing suffix and surrounding spaces all count, and nothing is
  // trimmed.
  for (const char* raw : {"French_24l", "french", "", " english", "english "}) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(pocketTtsLanguage(raw), std::nullopt);
  }
}

TEST(PocketTtsModelPlacementTest, RawValues) {
  EXPECT_EQ(pocketTtsModelPlacement("gpu"), PocketTtsModelPlacement::gpu);
  EXPECT_EQ(pocketTtsModelPlacement("ane"), PocketTtsModelPlacement::ane);
  EXPECT_EQ(pocketTtsModelPlacement("ane-state"), PocketTtsModelPlacement::aneState);
  EXPECT_EQ(rawValue(PocketTtsModelPlacement::aneState), "ane-state");
  // The hyphen is part of the name, so the underscore spelling used for languages is refused here.
  EXPECT_EQ(pocketTtsModelPlacement("ane_state"), std::nullopt);
  EXPECT_EQ(pocketTtsModelPlacement("GPU"), std::nullopt);
}

TEST(PocketTTSErrorTest, Descriptions) {
  EXPECT_EQ(PocketTTSError::downloadFailed("x").description(), "Download failed: x");
  EXPECT_EQ(PocketTTSError::corruptedModel("x").description(), "Model x is corrupted");
  EXPECT_EQ(PocketTTSError::modelNotFound("x").description(), "Model x not found");
  EXPECT_EQ(PocketTTSError::processingFailed("x").description(), "Processing failed: x");
  // Codes follow the position of the case in its enum, so reordering the cases would change them.
  EXPECT_EQ(PocketTTSError::modelNotFound("x").code(), 2);
  EXPECT_EQ(PocketTTSError::processingFailed("x").code(), 3);
  EXPECT_EQ(PocketTTSError::processingFailed("x").domain(), "Aurelo.PocketTTSError");
}

}  // namespace
}  // namespace aurelo
