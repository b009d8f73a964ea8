#include "log/log_sink.h"

#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <system_error>

namespace oslog {
namespace {

std::mutex& holderMutex() {
  static std::mutex mu;
  return mu;
}

// Empty until first use, so that a test's replaceSink() before any logging
// never touches the journal.
std::shared_ptr<LogSink>& holder() {
  static std::shared_ptr<LogSink> sink;
  return sink;
}

iovec field(const std::string& text) {
  return iovec{const_cast<char*>(text.data()), text.size()};
}

}  // namespace

int journalPriority(LogType type) {
  switch (type) {
    case LogType::debug: return 7;
    case LogType::info: return 6;
    case LogType::defaultType: return 5;
    case LogType::error: return 3;
    case LogType::fault: return 2;
  }
  return 5;
}

void JournalSink::write(const LogEntry& entry) {
  // sendv takes each field whole, so a message with line breaks or "%" stays
  // one entry and is never read as a format.
  const std::string message = "MESSAGE=" + entry.message;
  const std::string priority = "PRIORITY=" + std::to_string(journalPriority(entry.type));
  const std::string subsystem = "VANTLE_SUBSYSTEM=" + entry.subsystem;
  const std::string category = "VANTLE_CATEGORY=" + entry.category;
  const iovec fields[] = {field(message), field(priority), field(subsystem), field(category)};
  [[maybe_unused]] int ignored = sd_journal_sendv(fields, 4);  // dropped on failure, by design
}

CaptureSink::CaptureSink()
    : enabled_{LogType::debug, LogType::info, LogType::defaultType, LogType::error, LogType::fault} {}

CaptureSink::CaptureSink(std::set<LogType> enabled) : enabled_(std::move(enabled)) {}

bool CaptureSink::isEnabled(LogType type) const { return enabled_.count(type) != 0; }

void CaptureSink::write(const LogEntry& entry) {
  std::lock_guard lock(mu_);
  entries_.push_back(entry);
}

std::vector<LogEntry> CaptureSink::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::shared_ptr<LogSink> makeSystemSink(const std::filesystem::path& journalSocket) {
  std::error_code ec;
  if (std::filesystem::exists(journalSocket, ec)) return std::make_shared<JournalSink>();
  return std::make_shared<NullSink>();
}

std::shared_ptr<LogSink> currentSink() {
  std::lock_guard lock(holderMutex());
  if (!holder()) holder() = makeSystemSink();
  return holder();
}

std::shared_ptr<LogSink> replaceSink(std::shared_ptr<LogSink> sink) {
  std::lock_guard lock(holderMutex());
  std::shared_ptr<LogSink> previous = std::move(holder());
  holder() = std::move(sink);
  return previous;
}

}  // namespace oslog
