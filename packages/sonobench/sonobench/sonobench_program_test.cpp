// The built program run as a child: single-file and batch runs against a
// small Parakeet-shaped model folder (token audio: each encoder frame of the
// waveform names a token, so known audio gives known text), the files it
// writes, and the failures with their standard-error line and exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "audio/audio_file.h"
#include "foundation/json.h"
#include "foundation/paths.h"
#include "modelry/timed_transcript.h"
#include "support/child_process.h"
#include "support/device_output.h"
#include "support/parakeet_model_builder.h"
#include "support/private_mount.h"
#include "support/temp_home.h"

namespace sonobench {
namespace {

namespace fs = std::filesystem;
using foundation::JSONArray;
using foundation::JSONObject;
using foundation::JSONValue;
using support::ParakeetModelBuilder;

// U+2581 marks the start of a word. Token 300 has no mark, so it joins the token before it: 200
// and 300 together read "world".
const char* kVocabulary = R"({"100": "\u2581hello", "200": "\u2581wor", "300": "ld", "400": "\u2581again"})";

// "hello" from frame 3, "world" from frame 7 (its second token at frame 10).
std::vector<float> helloWorld() {
  // The pairs are a token id and the number of frames it lasts; id 0 yields no text. The 17 frames
  // at 80 ms make 1.36 s, the duration that the batch manifests below state for this file.
  return ParakeetModelBuilder::tokenWaveform({{0, 3}, {100, 4}, {200, 3}, {300, 5}, {0, 2}});
}
// Seven frames, or 0.56 s, with the word's token starting at frame 2.
std::vector<float> again() { return ParakeetModelBuilder::tokenWaveform({{0, 2}, {400, 3}, {0, 2}}); }
// No token of the vocabulary occurs, so the transcript is empty: an error in a single-file run and
// an ordinary result in a batch.
std::vector<float> silence() { return ParakeetModelBuilder::tokenWaveform({{0, 6}}); }

// Gives the tests a version 3 model folder and hello.wav, written anew before each of them. The
// program runs as a separate process, so a test sees just its exit status, its two streams and the
// files it leaves.
class SonobenchProgramTest : public support::TempHomeTest {
 protected:
  void SetUp() override {
    auto options = ParakeetModelBuilder::v3();
    options.vocabularyJson = kVocabulary;
    ParakeetModelBuilder::write(models, options);
    audio("hello.wav", helloWorld());
  }

  // Writes one channel at 16000 Hz in floating point and creates parent folders, so a name such as
  // "clips/again.wav" works. Inside the method `audio::` still names the namespace, because lookup
  // before `::` ignores functions.
  fs::path audio(const std::string& name, const std::vector<float>& samples) {
    fs::path path = root / name;
    fs::create_directories(path.parent_path());
    audio::writeAudioFile(path, samples, 1, 16000, audio::AudioFileType::wavFloat);
    return path;
  }

  support::ProgramRun sonobench(std::vector<std::string> arguments) {
    // The program's own name goes first, as argv[0], so tests list just the real arguments.
    arguments.insert(arguments.begin(), "sonobench");
    return support::runProgram(support::binaryDirectory() / "sonobench", arguments);
  }

  // A failed run: exit 1, nothing on standard output, and standard error
  // ending in the one line of the program.
  static void expectFailure(const support::ProgramRun& run, const std::string& message) {
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    const std::string line = "sonobench: " + message + "\n";
    // Compares the end of standard error, so lines printed earlier by the libraries do not fail
    // the test.
    EXPECT_TRUE(run.err.ends_with(line)) << run.err;
  }

  // Returns a copy, because the parsed value it is taken from is a temporary that ends with the
  // statement.
  static JSONObject readObject(const fs::path& path) {
    return *foundation::parseJSON(support::readText(path)).asObject();
  }

  // Members are initialised in the order they are declared, so root has to stay above the two
  // paths built from it.
  const fs::path root = tempHome.root();
  const fs::path models = root / "Models" / "parakeet-v3";
  const fs::path output = root / "out" / "t.txt";
};

TEST_F(SonobenchProgramTest, TranscribesOneFileSilently) {
  // The model label is accepted without an adapter output, where it has nowhere to appear, and
  // does not disturb the run.
  auto run = sonobench({"--audio", (root / "hello.wav").string(), "--output", output.string(), "--model-id", "label",
                        "--model-path", models.string()});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(support::readText(output), "hello world\n");
  // Without --word-timings no timed transcript may turn up beside the text.
  EXPECT_FALSE(fs::exists(root / "out" / "t.txt.words.json"));
}

// A FIFO or a pipe can be read once only: the text of a stream is the text
// of its file, for audio recognised in memory and for audio long enough to
// go through the disk-backed source.
TEST_F(SonobenchProgramTest, AStreamGivesTheTextItsFileGives) {
  // The long take is 1.36 s of speech, a pause of 400 frames at 80 ms, then 0.56 s: 33.92 s in
  // total. The last word proves that the audio after the pause is read as well.
  std::vector<float> longer = helloWorld();
  const std::vector<float> pause = ParakeetModelBuilder::tokenWaveform({{0, 400}});  // 32 s
  longer.insert(longer.end(), pause.begin(), pause.end());
  const auto againAfter = again();
  longer.insert(longer.end(), againAfter.begin(), againAfter.end());
  const struct Row {
    const char* name;
    std::vector<float> samples;
    std::string text;
  } rows[] = {{"short", helloWorld(), "hello world\n"},
              {"past the disk-backed threshold", longer, "hello world again\n"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path file = audio("take.wav", row.samples);
    auto fromFile = sonobench({"--audio", file.string(), "--output", output.string(), "--model-path", models.string()});
    ASSERT_EQ(fromFile.exitStatus, 0) << fromFile.err;
    // The text from the regular file is the reference for both stream runs, after being checked
    // against the expected words itself.
    const std::string text = support::readText(output);
    ASSERT_EQ(text, row.text);

    const fs::path fifo = root / "take.fifo";
    // Clears the FIFO of the previous row; mkfifo fails when the name is already taken.
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for writing blocks until a reader opens it, so the writer needs its own
    // thread while this one runs the program.
    std::thread writer([&] { support::writeText(fifo, support::readText(file)); });
    auto fromFifo = sonobench({"--audio", fifo.string(), "--output", output.string(), "--model-path", models.string()});
    // Joined before any check: a joinable thread that is destroyed ends the whole test process.
    writer.join();
    EXPECT_EQ(fromFifo.exitStatus, 0) << fromFifo.err;
    EXPECT_EQ(support::readText(output), text);

    // Removed so that the text read below can come from nothing but the standard-input run.
    fs::remove(output);
    // The paths travel as positional parameters, so the shell does not interpret characters in
    // them. The second "sh" fills $0, which makes the audio file $1.
    const auto fromStandardInput = support::runProgram(
        "/bin/sh", {"sh", "-c", "cat \"$1\" | \"$2\" --audio /dev/stdin --output \"$3\" --model-path \"$4\"", "sh",
                    file.string(), (support::binaryDirectory() / "sonobench").string(), output.string(), models.string()});
    EXPECT_EQ(fromStandardInput.exitStatus, 0) << fromStandardInput.err;
    EXPECT_EQ(support::readText(output), text);
  }
}

TEST_F(SonobenchProgramTest, WordTimingsAndAdapterOutput) {
  const fs::path words = root / "out" / "t.txt.words.json";
  // The timed transcript needs a folder that exists, so the test makes it. The "new/chain" folders
  // of the adapter output are left for the program to create.
  fs::create_directories(words.parent_path());
  const fs::path adapter = root / "new" / "chain" / "adapter.json";
  auto run = sonobench({"--audio", (root / "hello.wav").string(), "--output", output.string(), "--word-timings",
                        words.string(), "--adapter-output", adapter.string(), "--language", "ru", "--model-path",
                        models.string()});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(support::readText(output), "hello world\n");

  modelry::TimedTranscript timed = modelry::TimedTranscript::read(words);
  EXPECT_NO_THROW(timed.validate());
  EXPECT_EQ(timed.schemaVersion(), 1);
  EXPECT_EQ(timed.text(), "hello world");
  // With 80 ms frames, a word starts one frame before the frame of its first token and ends at the
  // frame of its last. "hello" has its token at frame 3: 2 x 80 = 160 to 3 x 80 = 240. "world" has
  // tokens at frames 7 and 10: 6 x 80 = 480 to 10 x 80 = 800.
  EXPECT_EQ(timed.words(), (std::vector<modelry::TranscribedWord>{{"hello", 160, 240}, {"world", 480, 800}}));
  EXPECT_EQ(support::readText(words).find('\n'), std::string::npos);  // compact

  JSONObject document = readObject(adapter);
  EXPECT_EQ(document.size(), 14u);
  EXPECT_EQ(document["audio_path"], JSONValue((root / "hello.wav").string()));
  EXPECT_EQ(document["audio_format"], JSONValue("wav"));
  EXPECT_EQ(document["session_id"], JSONValue("hello"));
  EXPECT_EQ(document["transcript_text"], JSONValue("hello world"));
  EXPECT_EQ(document["language"], JSONValue("ru"));  // a label only: the text is unchanged
  EXPECT_EQ(document["model_id"], JSONValue("sonhaus-parakeet-tdt-0.6b-v3-coreml"));
  // The expected size is that of the file on disk, header included, not the number of samples.
  const auto size = static_cast<int64_t>(fs::file_size(root / "hello.wav"));
  EXPECT_EQ(*document["metrics"].member("audio_size_bytes"), JSONValue(size));
  // Stays 0 although a real recognition ran, since single-file runs take no times.
  EXPECT_EQ(*document["metrics"].member("inference_ms"), JSONValue(0));
  EXPECT_EQ(*(*document["segments"].asArray())[0].member("id"), JSONValue("hello-segment-0"));
}

// What was said is the user's alone: every file a run writes is 0600 and
// every folder it creates 0700, while a folder the user named keeps its mode.
TEST_F(SonobenchProgramTest, EveryFileOfARunIsOwnerOnly) {
  const fs::path userFolder = root / "shared";
  fs::create_directories(userFolder);
  // Set explicitly, because the mode of a new folder depends on the umask of whoever runs the
  // test.
  ASSERT_EQ(::chmod(userFolder.c_str(), 0755), 0);
  support::writeText(userFolder / "adapter.json", "{}");  // made by the user, readable by all
  // An existing file readable by others is the case where the creation mode has no effect and the
  // program has to change the mode itself.
  ASSERT_EQ(::chmod((userFolder / "adapter.json").c_str(), 0644), 0);
  const fs::path manifest = root / "manifest.json";
  support::writeText(manifest, R"({"samples": [{"id": "one", "audio": ")" + (root / "hello.wav").string() + R"("}]})");
  // Three runs cover the ways a file comes about: written into the user's folder, over a file
  // already there, and below folders that the program has to create, two levels deep in the batch
  // run.
  auto single = sonobench({"--audio", (root / "hello.wav").string(), "--output", (userFolder / "t.txt").string(),
                           "--word-timings", (userFolder / "t.words.json").string(), "--adapter-output",
                           (userFolder / "adapter.json").string(), "--model-path", models.string()});
  ASSERT_EQ(single.exitStatus, 0) << single.err;
  auto batch = sonobench({"--batch-manifest", manifest.string(), "--batch-output",
                          (root / "new" / "deeper" / "batch.json").string(), "--model-path", models.string()});
  ASSERT_EQ(batch.exitStatus, 0) << batch.err;
  auto created = sonobench({"--audio", (root / "hello.wav").string(), "--output", (root / "made" / "t.txt").string(),
                            "--adapter-output", (root / "made2" / "a.json").string(), "--model-path", models.string()});
  ASSERT_EQ(created.exitStatus, 0) << created.err;
  // The last row is the counterpart of the others: the shared folder must still be 0755 after
  // files were written into it.
  struct Row {
    fs::path path;
    mode_t mode;
  } rows[] = {
      {userFolder / "t.txt", 0600},          {userFolder / "t.words.json", 0600},
      {userFolder / "adapter.json", 0600},   {root / "new" / "deeper" / "batch.json", 0600},
      {root / "made" / "t.txt", 0600},       {root / "made2" / "a.json", 0600},
      {root / "new", 0700},                  {root / "new" / "deeper", 0700},
      {root / "made", 0700},                 {root / "made2", 0700},
      {userFolder, 0755},
  };
  for (const auto& row : rows) {
    struct stat st {};
    ASSERT_EQ(::stat(row.path.c_str(), &st), 0) << row.path;
    // The mask drops the file-type bits, so files and folders compare by permissions alone.
    EXPECT_EQ(st.st_mode & 0777, row.mode) << row.path;
  }
}

// A full device or a full folder is named as the user gave it, and a
// device keeps its mode: only our own files are made owner-only.
TEST_F(SonobenchProgramTest, AFullDiskIsNamedAsTheUserGaveIt) {
  // Writes to /dev/full fail with "no space left". Its mode is recorded first, to show afterwards
  // that the program did not apply its owner-only mode to a device.
  struct stat device {};
  ASSERT_EQ(::stat("/dev/full", &device), 0);
  // The transcript goes to an ordinary file and succeeds, so the failure comes from the adapter
  // output.
  auto run = sonobench({"--audio", (root / "hello.wav").string(), "--output", output.string(), "--adapter-output",
                        "/dev/full", "--model-path", models.string()});
  expectFailure(run, "write /dev/full: No space left on device");
  struct stat after {};
  ASSERT_EQ(::stat("/dev/full", &after), 0);
  EXPECT_EQ(after.st_mode, device.st_mode);

  // The skip comes after the device half, which needs no mount and so runs on any system that has
  // /dev/full.
  if (const auto reason = support::privateMountSkipReason()) GTEST_SKIP() << *reason;
  const fs::path disk = root / "disk";
  fs::create_directories(disk);
  // The second half writes the transcript itself to a full file system mounted on the folder. The
  // message has to name the path from the command line, not some intermediate file.
  const auto full = support::runChild(support::withPrivateMount(
      disk, support::MountState::full,
      {(support::binaryDirectory() / "sonobench").string(), "--audio", (root / "hello.wav").string(), "--output",
       (disk / "t.txt").string(), "--model-path", models.string()}));
  EXPECT_EQ(full.exitStatus, 1);
  EXPECT_TRUE(full.standardError.ends_with("sonobench: write " + (disk / "t.txt").string() +
                                           ": No space left on device\n"))
      << full.standardError;
}

// An --output that is no place in a folder (a FIFO, /dev/stdout, /dev/null)
// is written into as it stands, not replaced by a file.
TEST_F(SonobenchProgramTest, AnOutputThatIsNoFileIsWrittenIntoAsItStands) {
  if (const auto reason = support::privateMountSkipReason()) GTEST_SKIP() << *reason;
  for (const auto kind : support::kDeviceOutputs) {
    SCOPED_TRACE(support::describe(kind));
    // The helper picks the output path for the kind under test, and this callback builds the
    // command line around it.
    const auto run = support::runWithDeviceOutput(kind, root, [&](const std::string& out) {
      return std::vector<std::string>{(support::binaryDirectory() / "sonobench").string(), "--audio",
                                      (root / "hello.wav").string(), "--output", out, "--model-path",
                                      models.string()};
    });
    EXPECT_EQ(run.result.exitStatus, 0) << run.result.standardError;
    // What is written to /dev/null cannot be read back, so nothing is expected for that kind.
    EXPECT_EQ(run.received, kind == support::DeviceOutput::null ? "" : "hello world\n");
    EXPECT_TRUE(run.stayedAFIFO);
  }
}

// A run killed while converting a long file leaves its sample file; the
// next run removes it, whatever it transcribes.
TEST_F(SonobenchProgramTest, ARunRemovesTheSampleFileOfAKilledOne) {
  // The folder carries the user id, and the file has the name of a leftover sample file; the
  // clean-up at the start of the program has to find it there.
  const fs::path folder = foundation::paths::temporaryDirectory() / ("vantle-" + std::to_string(::getuid()));
  fs::create_directories(folder);
  const fs::path left = folder / "aurelo-streaming-0A1B2C3D-0000-4000-8000-00000000ABCD.raw";
  support::writeText(left, std::string(4096, '\0'));
  // The audio is just 1.36 s long, so the removal does not depend on this run being a long one
  // itself.
  auto run = sonobench({"--audio", (root / "hello.wav").string(), "--output", output.string(), "--model-path",
                        models.string()});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_FALSE(fs::exists(left));
}

TEST_F(SonobenchProgramTest, SingleFileFailures) {
  const fs::path missing = root / "missing.wav";
  audio("silence.wav", silence());
  const fs::path words = root / "nowhere" / "t.words.json";
  const fs::path adapter = root / "adapter.json";
  // The rows follow the order of the checks. --output is asked for before --audio, and a missing
  // audio file is reported before the model is loaded. Option names are case-sensitive, and
  // "--audio=x" is not split at the equals sign. Silence fails with the empty-transcript message
  // in a plain run, but with the timestamp message when word timings are asked for. In the last
  // row recognition succeeds and the missing folder stops the run before the text is written.
  struct Row {
    std::vector<std::string> arguments;
    std::string message;
  } rows[] = {
      {{}, "missing --output"},
      {{"--audio", missing.string()}, "missing --output"},
      {{"--output", output.string()}, "missing value for --audio"},
      {{"--audio"}, "missing value for --audio"},
      {{"--output", output.string(), "--Audio", "x"}, "unknown argument --Audio"},
      {{"--audio=x", "--output", output.string()}, "unknown argument --audio=x"},
      {{"--audio", missing.string(), "--output", output.string(), "--model-path", models.string()},
       "audio file does not exist: " + missing.string()},
      {{"--audio", (root / "hello.wav").string(), "--output", output.string(), "--adapter-output", adapter.string()},
       "Select an installed speech model in Vantle Models."},
      {{"--audio", (root / "hello.wav").string(), "--output", output.string(), "--model-path", root.string()},
       "Local speech model is incomplete or unsupported. Reinstall it in Models."},
      {{"--audio", (root / "silence.wav").string(), "--output", output.string(), "--adapter-output",
        adapter.string(), "--model-path", models.string()},
       "real Aurelo execution returned an empty transcript"},
      {{"--audio", (root / "silence.wav").string(), "--output", output.string(), "--word-timings",
        (root / "t.words.json").string(), "--model-path", models.string()},
       "Recognition did not provide complete word timestamps. The recording was kept; speaker assignments were "
       "not guessed."},
      {{"--audio", (root / "hello.wav").string(), "--output", output.string(), "--word-timings", words.string(),
        "--adapter-output", adapter.string(), "--model-path", models.string()},
       "write " + words.string() + ": No such file or directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    expectFailure(sonobench(row.arguments), row.message);
    // Every check and failure above comes before any file is written.
    EXPECT_FALSE(fs::exists(output));
    EXPECT_FALSE(fs::exists(adapter));
    EXPECT_FALSE(fs::exists(root / "t.words.json"));
    // The folder for word timings must not be created on the way to the error either.
    EXPECT_FALSE(fs::exists(words.parent_path()));
  }
}

TEST_F(SonobenchProgramTest, HelpAloneShowsEachOptionAndElsewhereIsAnUnknownArgument) {
  for (const char* word : {"--help", "-h"}) {
    SCOPED_TRACE(word);
    const auto run = sonobench({word});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("usage: sonobench ")) << run.err;
    // The line break and two spaces in front match an option's own line in the list, not its
    // mention in the usage lines at the top.
    for (const char* option : {"--audio", "--output", "--adapter-output", "--word-timings", "--batch-manifest",
                               "--batch-output", "--language", "--session-id", "--model-path", "--model-id"})
      EXPECT_NE(run.err.find(std::string("\n  ") + option + " <"), std::string::npos) << option;
  }
  // With a second argument the help shortcut no longer applies, and the parser names the flag as
  // unknown, whether it comes first or last.
  expectFailure(sonobench({"--help", "x"}), "unknown argument --help");
  expectFailure(sonobench({"--output", output.string(), "-h"}), "unknown argument -h");
  EXPECT_FALSE(fs::exists(output));
}

// Uses the same audio and vocabulary with the other model generation. No option names the
// generation: RealSonobench takes it from the loaded models and prepares a different decoder state
// for it.
TEST_F(SonobenchProgramTest, ModelFolderIsLoadedWithTheSmallGeneration) {
  auto small = ParakeetModelBuilder::tdtCtc110m();
  small.vocabularyJson = kVocabulary;
  const fs::path smallModels = root / "Models" / "small";
  ParakeetModelBuilder::write(smallModels, small);
  auto run = sonobench({"--audio", (root / "hello.wav").string(), "--output", output.string(), "--model-path",
                        smallModels.string()});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(support::readText(output), "hello world\n");
}

TEST_F(SonobenchProgramTest, BatchRunTranscribesEverySampleInOrder) {
  audio("clips/again.wav", again());
  audio("clips/silence.wav", silence());
  const fs::path manifest = root / "clips" / "manifest.json";
  // One sample has an absolute path; the other two are plain names that must be found beside the
  // manifest in "clips". The fields vary so that the rows below cover given, absent and zero
  // values.
  support::writeText(manifest, R"({"samples": [
      {"id": "one", "audio": ")" + (root / "hello.wav").string() + R"(", "reference": "hello world",
       "category": "clean", "duration_seconds": 1.36},
      {"id": "two", "audio": "again.wav", "language": "de", "duration_seconds": 0},
      {"id": "three", "audio": "silence.wav"}]})");
  const fs::path batchOutput = root / "results" / "batch.json";
  auto run = sonobench({"--batch-manifest", manifest.string(), "--batch-output", batchOutput.string(),
                        "--model-path", models.string(), "--language", "en", "--model-id", "label",
                        // single-file options are ignored in a batch run
                        "--audio", (root / "missing.wav").string()});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");

  // The six keys are the sample count, three labels, the elapsed time and the results.
  JSONObject document = readObject(batchOutput);
  EXPECT_EQ(document.size(), 6u);
  EXPECT_EQ(document["sample_count"], JSONValue(3));
  EXPECT_EQ(document["model_id"], JSONValue("label"));
  EXPECT_EQ(document["runtime_id"], JSONValue("Aurelo"));
  EXPECT_EQ(document["model_family"], JSONValue("NVIDIA Parakeet"));
  ASSERT_TRUE(document["elapsed_seconds"].asDouble());
  const JSONArray& results = *document["results"].asArray();
  ASSERT_EQ(results.size(), 3u);
  // The language of a sample wins over --language, so "two" stays "de" while the others get "en".
  // The silent third sample keeps its place with an empty text, where a single-file run would have
  // failed.
  struct Row {
    std::string id;
    fs::path audio;
    std::string text;
    JSONValue category;
    JSONValue reference;
    JSONValue language;
    JSONValue duration;
  } rows[] = {
      {"one", root / "hello.wav", "hello world", "clean", "hello world", "en", 1.36},
      {"two", root / "clips" / "again.wav", "again", nullptr, nullptr, "de", 0},  // a whole number reads back as one
      {"three", root / "clips" / "silence.wav", "", nullptr, nullptr, "en", nullptr},
  };
  double total = 0;
  for (size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(rows[k].id);
    const JSONValue& entry = results[k];
    EXPECT_EQ(*entry.member("id"), JSONValue(rows[k].id));
    EXPECT_EQ(*entry.member("audio"), JSONValue(rows[k].audio.string()));
    EXPECT_EQ(*entry.member("category"), rows[k].category);
    EXPECT_EQ(*entry.member("reference"), rows[k].reference);
    const JSONValue& adapter = *entry.member("adapter_output");
    EXPECT_EQ(*adapter.member("session_id"), JSONValue(rows[k].id));
    EXPECT_EQ(*adapter.member("audio_path"), JSONValue(rows[k].audio.string()));
    EXPECT_EQ(*adapter.member("transcript_text"), JSONValue(rows[k].text));
    EXPECT_EQ(*adapter.member("language"), rows[k].language);
    EXPECT_EQ(*adapter.member("duration_seconds"), rows[k].duration);
    const JSONValue& metrics = *adapter.member("metrics");
    const JSONValue* totalMs = metrics.member("total_ms");
    // A whole number of milliseconds may read back as an integer, so both number types are
    // accepted here and for the elapsed time.
    ASSERT_TRUE(totalMs->asDouble() || totalMs->asInt());
    EXPECT_EQ(*metrics.member("inference_ms"), *totalMs);
    const double ms = totalMs->asDouble() ? *totalMs->asDouble() : static_cast<double>(*totalMs->asInt());
    const JSONValue* elapsed = entry.member("elapsed_seconds");
    // The entry repeats the sample's total time in seconds; the tolerance absorbs the rounding of
    // the division by 1000.
    EXPECT_NEAR(elapsed->asDouble() ? *elapsed->asDouble() : static_cast<double>(*elapsed->asInt()), ms / 1000, 1e-9);
    total += ms / 1000;
    EXPECT_EQ(*metrics.member("audio_size_bytes"), JSONValue(static_cast<int64_t>(fs::file_size(rows[k].audio))));
    // Just the first sample has a usable duration: the second states 0 and the third none, so
    // their factors are null.
    EXPECT_EQ(metrics.member("realtime_factor")->isNull(), k != 0);
  }
  // The time of the whole batch covers at least the sum of its samples.
  EXPECT_GE(*document["elapsed_seconds"].asDouble(), total);
}

TEST_F(SonobenchProgramTest, AFactorTooLargeForJSONIsNullAndTheBatchIsKept) {
  const fs::path manifest = root / "tiny.json";
  // The factor overflows a double as soon as recognition takes longer than about 1.8e-12 s, since
  // 1.8e-12 / 1e-320 is already 1.8e308. The second sample shows that the batch goes on after such
  // a one.
  support::writeText(manifest, R"({"samples": [
      {"id": "tiny", "audio": "hello.wav", "duration_seconds": 1e-320},
      {"id": "plain", "audio": "hello.wav", "duration_seconds": 1.36}]})");
  const fs::path batchOutput = root / "batch.json";
  auto run = sonobench({"--batch-manifest", manifest.string(), "--batch-output", batchOutput.string(),
                        "--model-path", models.string()});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  JSONObject document = readObject(batchOutput);
  const JSONArray& results = *document["results"].asArray();
  ASSERT_EQ(results.size(), 2u);
  for (size_t k = 0; k < 2; ++k) {
    const JSONValue& adapter = *results[k].member("adapter_output");
    SCOPED_TRACE(*adapter.member("session_id")->asString());
    EXPECT_EQ(*adapter.member("transcript_text"), JSONValue("hello world"));
    EXPECT_EQ(adapter.member("metrics")->member("realtime_factor")->isNull(), k == 0);
  }
  // The tiny duration survives writing and reading unchanged; it is the factor alone that is given
  // up.
  EXPECT_EQ(*results[0].member("adapter_output")->member("duration_seconds"), JSONValue(1e-320));
}

TEST_F(SonobenchProgramTest, EmptyManifestStillLoadsTheModelFolder) {
  const fs::path manifest = root / "manifest.json";
  support::writeText(manifest, R"({"samples": []})");
  const fs::path batchOutput = root / "batch.json";
  // There is nothing to transcribe, yet the run fails without a model folder: the model is loaded
  // whether or not the manifest has samples.
  expectFailure(sonobench({"--batch-manifest", manifest.string(), "--batch-output", batchOutput.string()}),
                "Select an installed speech model in Vantle Models.");
  EXPECT_FALSE(fs::exists(batchOutput));

  auto run = sonobench({"--batch-manifest", manifest.string(), "--batch-output", batchOutput.string(), "--model-path",
                        models.string()});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  JSONObject document = readObject(batchOutput);
  EXPECT_EQ(document["sample_count"], JSONValue(0));
  // An empty batch gives an empty array, not null or an absent key.
  EXPECT_EQ(document["results"], JSONValue(JSONArray{}));
}

TEST_F(SonobenchProgramTest, BatchFailuresWriteNoBatchOutput) {
  const fs::path batchOutput = root / "batch.json";
  const fs::path missingManifest = root / "none.json";
  const fs::path five = root / "five.json";
  std::string samples;
  // Builds samples s1 to s5, with a comma before all but the first. The third names a file that
  // does not exist, so two good samples stand before it and two after it, and still no batch
  // document may appear.
  for (int k = 1; k <= 5; ++k) {
    samples += std::string(k > 1 ? "," : "") + R"({"id": "s)" + std::to_string(k) + R"(", "audio": ")" +
               (k == 3 ? "gone.wav" : "hello.wav") + "\"}";
  }
  support::writeText(five, R"({"samples": [)" + samples + "]}");
  const fs::path noId = root / "noid.json";
  support::writeText(noId, R"({"samples": [{"audio": "hello.wav"}]})");
  const fs::path broken = root / "broken.json";
  support::writeText(broken, R"({"samples": [)");
  // The missing --batch-output is reported before the manifest is looked for, as the first row
  // names a manifest that does not exist either. For the manifests with faulty contents the
  // wording is left open, and just the program's prefix and status are fixed.
  struct Row {
    std::vector<std::string> arguments;
    std::string message;  // empty: only the status and the absent output are checked
  } rows[] = {
      {{"--batch-manifest", missingManifest.string()}, "missing --batch-output"},
      {{"--batch-manifest", missingManifest.string(), "--batch-output", batchOutput.string()},
       "invalid batch manifest: " + missingManifest.string()},
      {{"--batch-manifest", five.string(), "--batch-output", batchOutput.string(), "--model-path", models.string()},
       "audio file does not exist: " + (root / "gone.wav").string()},
      {{"--batch-manifest", noId.string(), "--batch-output", batchOutput.string(), "--model-path", models.string()},
       ""},
      {{"--batch-manifest", broken.string(), "--batch-output", batchOutput.string(), "--model-path", models.string()},
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    auto run = sonobench(row.arguments);
    if (row.message.empty()) {
      EXPECT_EQ(run.exitStatus, 1);
      // With no fixed message, the program's prefix and final line feed must still be there.
      EXPECT_TRUE(run.err.starts_with("sonobench: ") && run.err.ends_with("\n")) << run.err;
    } else {
      expectFailure(run, row.message);
    }
    EXPECT_FALSE(fs::exists(batchOutput));
  }
}

TEST_F(SonobenchProgramTest, AManifestThatIsNotJSONIsDescribedWithItsLineAndColumn) {
  const fs::path manifest = root / "manifest.json";
  // The error is the second comma on the third line. Counted from 1, four spaces put the brace in
  // column 5, the first comma falls in column 15 and the second in column 16.
  support::writeText(manifest, "{\n  \"samples\": [\n    {\"id\": \"a\",, }\n  ]\n}\n");
  const auto run = sonobench({"--batch-manifest", manifest.string(), "--batch-output", (root / "batch.json").string(),
                              "--model-path", models.string()});
  expectFailure(run, "The data couldn't be read because it isn't in the correct format. "
                     "(unexpected character \u201c,\u201d at line 3, column 16)");
  // The name of the JSON library's own exception must not reach the user.
  EXPECT_EQ(run.err.find("json.exception"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace sonobench
