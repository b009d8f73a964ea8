#pragma once
// MeetingDiarizer: the speakers of a stopped meeting. It proves that the
// app-owned speaker-model folder is exactly the release the system accepts
// (the size and SHA-256 of each of its 21 files), runs the engine's offline
// diarizer on the recording with those models (nothing is downloaded), and
// gives every timed word of the transcript to the speaker whose segments
// cover it most, grouping the words into speaker turns.
//
// Speakers are renumbered by first appearance: ids "speaker-1", ... and
// labels "Speaker 1", .... A word no speaker clearly holds goes to
// "speaker-unknown", "Uncertain speaker".
//
// Every call is synchronous and keeps nothing between calls; process()
// blocks its caller for the whole run (the engine uses threads of its
// own). Safe from any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "aurelo/diarizer/diarization_result.h"
#include "foundation/error.h"
#include "modelry/timed_transcript.h"
#include "stenor/store/meeting_diarization.h"

namespace stenor {

// The refusals of meeting diarization, in the domain "VantleDiarization".
class MeetingDiarizationError : public foundation::Error {
 public:
  enum class Case { sizeMismatch = 1, checksumMismatch = 2, noVerifiedModel = 3, invalidParameters = 4 };

  static MeetingDiarizationError sizeMismatch(std::string path) { return {Case::sizeMismatch, std::move(path)}; }
  static MeetingDiarizationError checksumMismatch(std::string path) { return {Case::checksumMismatch, std::move(path)}; }
  static MeetingDiarizationError noVerifiedModel() { return {Case::noVerifiedModel, {}}; }
  static MeetingDiarizationError invalidParameters() { return {Case::invalidParameters, {}}; }

  Case errorCase() const { return case_; }
  std::string description() const override;
  std::string domain() const override { return "VantleDiarization"; }
  int code() const override { return static_cast<int>(case_); }

 private:
  MeetingDiarizationError(Case c, std::string path) : case_(c), path_(std::move(path)) {}
  Case case_;
  std::string path_;
};

namespace MeetingDiarizer {

// One file of the accepted speaker-model release.
struct ArtifactFile {
  std::string path;  // relative to the model folder
  std::int64_t size;
  std::string sha256;  // lower-case hexadecimal
};

// The release's 21 files, in the order they are checked.
const std::vector<ArtifactFile>& artifactFiles();

// The first of `folder`, its "speaker-diarization-coreml" and its
// "speaker-diarization" subfolder holding all 21 files, once each file's
// size and digest match. A FIFO, socket or device in a file's place is a
// size mismatch, found without opening it. Throws MeetingDiarizationError
// (codes 1 to 3) or the read error of a verified folder's file.
std::filesystem::path verifyArtifact(const std::filesystem::path& folder);

// The PLDA psi vector of a folder's plda-parameters.json: tensors.psi.data_base64,
// strict Base64 of little-endian 32-bit floats. Throws
// MeetingDiarizationError::invalidParameters for any other shape, and the
// read and JSON errors of the file.
std::vector<double> pldaPsi(const std::filesystem::path& folder);

// The engine's segments of one run in milliseconds, in start order, its
// speakers renumbered by first appearance; empty stretches are dropped.
std::vector<MeetingDiarizationSegment> segments(const aurelo::DiarizationResult& result);

// Diarizes the recording (read in pieces, never whole) with the verified
// models of `modelDirectory`, up to ten speakers, overlaps kept. Throws
// verifyArtifact's errors, MeetingDiarizationError::invalidParameters for a
// PLDA parameter file it cannot use, and the model layer's and engine's errors.
MeetingDiarizationResult process(const std::filesystem::path& audio, const std::filesystem::path& modelDirectory);

// The transcript's words in speaker turns with ids "<sessionId>-turn-<n>".
// Throws TimedTranscript::TimingError for an invalid transcript.
std::vector<MeetingTranscriptTurn> align(const modelry::TimedTranscript& transcript,
                                         const MeetingDiarizationResult& result, const std::string& sessionId);

}  // namespace MeetingDiarizer

}  // namespace stenor
