#pragma once
// SpikeError: the agent's one error enumeration. Its description() is the
// text users see on standard error, in status events and in contract error
// responses. socketFailed doubles as the agent's general failure with a
// message of its own.

#include <cstdint>
#include <exception>
#include <string>
#include <variant>

#include "foundation/error.h"

namespace stenor {

class SpikeError : public foundation::Error {
 public:
  // In the order of their codes (0 to 9).
  enum class Case {
    missingValue,
    missingRequired,
    transcribeCommandFailed,
    cleanupCommandFailed,
    unsupportedCommand,
    socketFailed,
    agentAlreadyRunning,
    recorderCreationFailed,
    noSpeechDetected,
    noRecoverableDictation,
  };

  static SpikeError missingValue(std::string option) { return {Case::missingValue, std::move(option)}; }
  static SpikeError missingRequired(std::string name) { return {Case::missingRequired, std::move(name)}; }
  static SpikeError transcribeCommandFailed(int32_t status) { return {Case::transcribeCommandFailed, status}; }
  static SpikeError cleanupCommandFailed(int32_t status) { return {Case::cleanupCommandFailed, status}; }
  static SpikeError unsupportedCommand(std::string word) { return {Case::unsupportedCommand, std::move(word)}; }
  static SpikeError socketFailed(std::string what) { return {Case::socketFailed, std::move(what)}; }
  static SpikeError agentAlreadyRunning(std::string socketPath) {
    return {Case::agentAlreadyRunning, std::move(socketPath)};
  }
  static SpikeError recorderCreationFailed() { return {Case::recorderCreationFailed, {}}; }
  static SpikeError noSpeechDetected() { return {Case::noSpeechDetected, {}}; }
  static SpikeError noRecoverableDictation() { return {Case::noRecoverableDictation, {}}; }

  Case errorCase() const { return case_; }
  // The text payload ("" for the cases without one or with a status).
  const std::string& text() const;
  // The exit status of the two command-failed cases (0 otherwise).
  int32_t status() const;

  std::string description() const override;
  std::string domain() const override { return "Stenor.SpikeError"; }
  int code() const override { return static_cast<int>(case_); }

 private:
  using Payload = std::variant<std::monostate, std::string, int32_t>;
  SpikeError(Case c, Payload payload) : case_(c), payload_(std::move(payload)) {}
  Case case_;
  Payload payload_;
};

// One line of text for any thrown error: a SpikeError's description, or
// otherwise the error's description followed by " [<domain> <code>]".
std::string diagnosticMessage(std::exception_ptr error);
std::string diagnosticMessage(const std::exception& error);

}  // namespace stenor
