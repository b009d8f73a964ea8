/*
 * Turns the runtime id, compared without regard to case, into the arguments that switch on word
 * timings and the path of the file they produce. It then runs the command and reads two results:
 * the timing file for the words and the plain-text file for the wording. Both must agree for a
 * transcript to be returned.
 */
#include "stenor/runtimes/meeting_transcription.h"


#include "foundation/file_io.h"
#include "foundation/text_file.h"
#include "foundation/text_trimming.h"
#include "foundation/text_units.h"
#include "stenor/foundation/spike_error.h"
#include "stenor/runtimes/command_runner.h"

namespace stenor {
namespace {

namespace fs = std::filesystem;


struct TimingOutput {
  // Must name the same file that the appended arguments make the tool write; the two are set
  // together for each runtime.
  fs::path file;
  std::string appended;
  bool whisper;
};

}  // namespace

modelry::TimedTranscript MeetingTranscription::process(const std::string& commandTemplate,
                                                       const std::optional<std::string>& runtime,
                                                       const fs::path& audio, const fs::path& output) {
  const std::string id = runtime ? foundation::lowercased(*runtime) : "";
  TimingOutput timing;
  if (id == "aurelo") {
    timing = {output.string() + ".words.json", " --word-timings {output}.words.json", false};
  } else if (id == "whisper.cpp") {
    timing = {output.string() + ".json", " -ojf", true};
  } else {
    throw SpikeError::socketFailed(
        "This speech runtime does not provide meeting word timestamps. Use an installed Parakeet or Whisper model.");
  }

  // A stale file from an earlier run must never stand in for this run's timings.
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link is removed too.
  if (fs::exists(fs::symlink_status(timing.file))) {
    if (!fs::remove(timing.file, ec) || ec)
      throw foundation::PlatformError::fromErrno(ec ? ec.value() : EIO, "remove", timing.file.string());
  }

  const fs::path transcriptFile = runTranscriptionCommand(commandTemplate + timing.appended, audio, output, "auto");
  const std::string timingBytes = foundation::readFile(timing.file);
  const modelry::TimedTranscript parsed =
      timing.whisper ? modelry::TimedTranscript::whisperJSON(timingBytes) : modelry::TimedTranscript::decode(timingBytes);
  parsed.validate();

  const std::string text = foundation::trimmingWhitespaceAndNewlines(foundation::readUTF8File(transcriptFile));
  // Building the transcript anew checks the tool's text against the timed words, and a
  // disagreement throws TimingError.
  return modelry::TimedTranscript(text, parsed.words());
}

}  // namespace stenor
