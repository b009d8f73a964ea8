/*
 * Turns errors into diagnostic text. SpikeError builds its sentence from its case and a payload
 * that holds a text or a status number. diagnosticMessage chooses by the dynamic type: a
 * SpikeError gives its sentence alone, a platform error adds its domain and code, and other
 * exceptions add a fixed suffix to what().
 */
#include "stenor/foundation/spike_error.h"

namespace stenor {

const std::string& SpikeError::text() const {
  // Returned by reference when the payload holds no text, so it has to outlive the call.
  static const std::string empty;
  const auto* s = std::get_if<std::string>(&payload_);
  return s ? *s : empty;
}

int32_t SpikeError::status() const {
  const auto* s = std::get_if<int32_t>(&payload_);
  return s ? *s : 0;
}

std::string SpikeError::description() const {
  switch (case_) {
    case Case::missingValue: return "missing value for " + text();
    case Case::missingRequired: return "missing required argument " + text();
    case Case::transcribeCommandFailed:
      return "transcription command failed with status " + std::to_string(status());
    case Case::cleanupCommandFailed: return "cleanup command failed with status " + std::to_string(status());
    case Case::unsupportedCommand: return "unsupported command: " + text();
    case Case::socketFailed: return "socket failed: " + text();
    case Case::agentAlreadyRunning: return "Stenor is already running for " + text();
    case Case::recorderCreationFailed: return "failed to create AVAudioRecorder";
    case Case::noSpeechDetected: return "no speech was detected";
    case Case::noRecoverableDictation: return "no recoverable dictation was found";
  }
  // Reached only if case_ holds a value outside the listed cases.
  return {};
}

std::string diagnosticMessage(const std::exception& error) {
  if (const auto* spike = dynamic_cast<const SpikeError*>(&error)) return spike->description();
  if (const auto* platform = dynamic_cast<const foundation::Error*>(&error))
    return platform->description() + " [" + platform->domain() + " " + std::to_string(platform->code()) + "]";
  return std::string(error.what()) + " [std::exception 0]";
}

std::string diagnosticMessage(std::exception_ptr error) {
  // Rethrowing an empty pointer is undefined behaviour.
  if (!error) return "unknown error [unknown 0]";
  try {
    // Rethrowing is the way to get at the type behind the pointer; the overload above then picks
    // the wording.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return diagnosticMessage(e);
  } catch (...) {
    return "unknown error [unknown 0]";
  }
}

}  // namespace stenor
