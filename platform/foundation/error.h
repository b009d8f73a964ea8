#pragma once
// The one error base of every Vantle program and library.
//
// Each error enumeration of the system is a class derived from Error that
// carries its case and payload; description() returns the system's own
// user-facing text. PlatformError carries a failure of the operating system
// or a library together with its domain and code.

#include <exception>
#include <string>

namespace foundation {

class Error : public std::exception {
 public:
  // The user-facing text of the error.
  virtual std::string description() const = 0;
  // The error domain (domains::kSystem, domains::kURL, ...).
  virtual std::string domain() const = 0;
  virtual int code() const = 0;

  // what() mirrors description(); the text is kept so the pointer stays valid.
  const char* what() const noexcept override;

 private:
  mutable std::string whatText_;
};

// Domains and codes of the platform failures that callers test for. Callers
// compare a domain with these constants, never with their text: the text is
// what users see in "[<domain> <code>]".
namespace domains {
// The system's file and data errors, with the platform's file error codes
// below.
inline constexpr const char* kSystem = "SystemErrorDomain";
inline constexpr const char* kPosix = "NSPOSIXErrorDomain";
inline constexpr const char* kURL = "NSURLErrorDomain";
inline constexpr const char* kSQLite = "SQLite";
}  // namespace domains

namespace codes {
inline constexpr int kFileNoSuchFile = 4;
inline constexpr int kFileReadUnknown = 256;
inline constexpr int kFileReadNoSuchFile = 260;
inline constexpr int kFileReadTooLarge = 263;
inline constexpr int kFileReadCorruptFile = 259;
inline constexpr int kFileWriteUnknown = 512;
inline constexpr int kURLCancelled = -999;
inline constexpr int kURLTimedOut = -1001;
}  // namespace codes

class PlatformError : public Error {
 public:
  PlatformError(std::string domain, int code, std::string message, int osErrno = 0);

  // A file-system failure: maps errno onto the file error codes the callers test
  // (ENOENT reading gives 260), keeping strerror's words and the path.
  static PlatformError fromErrno(int err, const std::string& action, const std::string& path);

  std::string description() const override { return message_; }
  std::string domain() const override { return domain_; }
  int code() const override { return code_; }
  int osErrno() const { return errno_; }

 private:
  std::string domain_;
  int code_;
  std::string message_;
  int errno_;
};

}  // namespace foundation
