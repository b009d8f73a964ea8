#pragma once
// An environment file read as systemd's EnvironmentFile= reads it, with
// where each assignment stands: NAME=VALUE assignments, blanks around the
// name and after "=" skipped; "#" and ";" start a comment line; a value is
// bare (trailing blanks dropped), single-quoted (verbatim, line ends
// included) or double-quoted (\" \\ \` \$ unescaped, any other backslash
// kept), and these may follow each other ('a'"b"c is "abc"); a backslash
// before a line end joins the next line onto the value, and a bare value's
// backslash keeps the next character as it is. A carriage return ends a line
// as a line feed does. A line whose name is no variable name is skipped,
// "export NAME=value" among them: the POSIX shell's "." takes that one, so
// it is kept here, marked.
//
// Pure functions of their arguments; safe from any thread; never throw.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace service {

struct EnvironmentAssignment {
  std::string name;
  std::string value;
  std::size_t firstLine = 0;  // 1-based: the line the assignment starts on
  std::size_t lastLine = 0;   // the line it ends on (a quote or a continuation spans several)
  bool exported = false;      // "export NAME=…": systemd skips it, the shell does not
};

struct EnvironmentFileReading {
  // Why the file's last assignment does not end within the file.
  enum class Unfinished { openQuote, continuesPastEnd };

  // In file order, the exported ones included.
  std::vector<EnvironmentAssignment> assignments;
  // The last assignment, when its quote is still open at the end of the
  // file or a backslash continues it past the end: the shell refuses the
  // first, and a line written after either would join its value.
  std::optional<Unfinished> unfinished;

  // What systemd sets from the file: every assignment but the exported ones,
  // a later one of a name replacing an earlier one.
  std::map<std::string, std::string> variables() const;
};

EnvironmentFileReading readEnvironmentFile(std::string_view text);

}  // namespace service
