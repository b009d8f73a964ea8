/*
 * Hands each message to the sink current at that call.
 */
#include "log/logger.h"

namespace oslog {

void Logger::log(LogType type, std::string_view message) const {
  currentSink()->write(LogEntry{subsystem_, category_, type, std::string(message)});
}

}  // namespace oslog
