// The command line: option pairs, defaults, absolute paths, and the
// program's own error messages.
#include "sonobench/config.h"

#include <gtest/gtest.h>

namespace sonobench {
namespace {

namespace fs = std::filesystem;

// Returns "parsed" when nothing is thrown, so a command line that is wrongly accepted shows up as
// a mismatch with the expected message. Exceptions other than SonobenchError pass through to the
// test framework.
std::string parseFailure(const std::vector<std::string>& arguments) {
  try {
    parseArguments(arguments);
  } catch (const SonobenchError& error) {
    return error.description();
  }
  return "parsed";
}

// The last check passes a vector without even the program path: parsing starts at index 1, so
// index 0 is not read and the defaults still come back.
TEST(ConfigTest, NoArgumentsGiveTheDefaults) {
  Config config = parseArguments({"sonobench"});
  EXPECT_FALSE(config.audioURL || config.outputURL || config.adapterOutputURL || config.wordTimingsURL ||
               config.batchManifestURL || config.batchOutputURL || config.modelDirectoryURL);
  EXPECT_FALSE(config.language || config.sessionId);
  EXPECT_EQ(config.modelId, "sonhaus-parakeet-tdt-0.6b-v3-coreml");
  EXPECT_EQ(config.runtimeId, "Aurelo");
  EXPECT_EQ(config.modelFamily, "NVIDIA Parakeet");
  EXPECT_EQ(parseArguments({}).modelId, "sonhaus-parakeet-tdt-0.6b-v3-coreml");
}

// Comparing an optional with a plain value is false when the optional is empty, so these checks
// prove both that the field was set and what it holds. The absolute paths come through unchanged.
TEST(ConfigTest, EveryOptionSetsItsField) {
  Config config = parseArguments({"sonobench", "--audio", "/a.wav", "--output", "/o.txt", "--adapter-output", "/ad.json",
                                  "--word-timings", "/o.words.json", "--batch-manifest", "/m.json", "--batch-output",
                                  "/b.json", "--language", "en", "--session-id", "s1", "--model-path", "/models/v3",
                                  "--model-id", "first", "--model-id", "second"});
  EXPECT_EQ(config.audioURL, fs::path("/a.wav"));
  EXPECT_EQ(config.outputURL, fs::path("/o.txt"));
  EXPECT_EQ(config.adapterOutputURL, fs::path("/ad.json"));
  EXPECT_EQ(config.wordTimingsURL, fs::path("/o.words.json"));
  EXPECT_EQ(config.batchManifestURL, fs::path("/m.json"));
  EXPECT_EQ(config.batchOutputURL, fs::path("/b.json"));
  EXPECT_EQ(config.language, "en");
  EXPECT_EQ(config.sessionId, "s1");
  EXPECT_EQ(config.modelDirectoryURL, fs::path("/models/v3"));
  EXPECT_EQ(config.modelId, "second");  // a repeated option overwrites
}

// Four arguments make two pairs: --audio takes "--output" as a relative path and --session-id
// takes "--language" as text. The fields of the two swallowed names must therefore stay unset.
TEST(ConfigTest, ValuesAreTakenAsTheyStandAndPathsMadeAbsolute) {
  Config config = parseArguments({"sonobench", "--audio", "--output", "--session-id", "--language"});
  EXPECT_EQ(config.audioURL, fs::current_path() / "--output");
  EXPECT_FALSE(config.outputURL);
  EXPECT_EQ(config.sessionId, "--language");
  EXPECT_FALSE(config.language);

  Config relative = parseArguments({"sonobench", "--output", "out/t.txt", "--model-path", "../m"});
  EXPECT_EQ(relative.outputURL, fs::current_path() / "out/t.txt");
  // Path comparison goes element by element and does not resolve "..", so this would fail if
  // fileURL() began to normalise its result.
  EXPECT_EQ(relative.modelDirectoryURL, fs::current_path() / "../m");
  EXPECT_TRUE(relative.outputURL->is_absolute());
}

// Names must match whole and in the same case, which rules out --Audio, --audio=/a.wav and the
// short -a. With "--output /o --model-id" the last name sits at index 3 and would need a value at
// index 4, past the end. The bare --bogus and the trailing --unknown show that an unknown name is
// reported ahead of a missing value.
TEST(ConfigTest, ParseFailuresAndTheirMessages) {
  struct Row {
    std::vector<std::string> arguments;
    std::string expected;
  } rows[] = {
      {{"sonobench", "--audio"}, "missing value for --audio"},
      {{"sonobench", "--output", "/o", "--model-id"}, "missing value for --model-id"},
      {{"sonobench", "--bogus", "x"}, "unknown argument --bogus"},
      {{"sonobench", "--bogus"}, "unknown argument --bogus"},
      {{"sonobench", "--Audio", "/a.wav"}, "unknown argument --Audio"},
      {{"sonobench", "--audio=/a.wav"}, "unknown argument --audio=/a.wav"},
      {{"sonobench", "-a", "/a.wav"}, "unknown argument -a"},
      {{"sonobench", "/a.wav"}, "unknown argument /a.wav"},
      {{"sonobench", "--audio", "/a.wav", "--unknown"}, "unknown argument --unknown"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(parseFailure(row.arguments), row.expected);
  }
}

// Builds the errors through their factories, including cases that parsing does not raise. The path
// with a space appears in its message without quotes or escaping.
TEST(ConfigTest, ErrorMessages) {
  struct Row {
    SonobenchError error;
    std::string expected;
  } rows[] = {
      {SonobenchError::missingValue("--audio"), "missing value for --audio"},
      {SonobenchError::missingAudio("/x/a b.wav"), "audio file does not exist: /x/a b.wav"},
      {SonobenchError::invalidBatchManifest("/x/m.json"), "invalid batch manifest: /x/m.json"},
      {SonobenchError::unknownArgument("--x"), "unknown argument --x"},
      {SonobenchError::missingOutput(), "missing --output"},
      {SonobenchError::missingBatchOutput(), "missing --batch-output"},
      {SonobenchError::realAureloEmptyTranscript(), "real Aurelo execution returned an empty transcript"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(row.error.description(), row.expected);
    // what() must give the same text as description(), so code that catches a plain std::exception
    // sees the full message. EXPECT_STREQ compares the characters, not the pointers.
    EXPECT_STREQ(row.error.what(), row.expected.c_str());
  }
}

}  // namespace
}  // namespace sonobench
