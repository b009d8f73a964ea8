/*
 * Holds the reader to a table of texts and, where possible, to systemd's own program on the same
 * texts. Each row is checked against its expected assignments, line numbers and unfinished mark.
 * If the generator is installed and the row allows it, the text is then written to a temporary
 * home, and the variables the generator prints, once decoded, must equal variables().
 */
#include "service/environment_file.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temp_home.h"

namespace service {
namespace {

using Unfinished = EnvironmentFileReading::Unfinished;

// systemd's own reader of environment files, in a program that prints what
// it read: the user environment generator, over
// $XDG_CONFIG_HOME/environment.d/*.conf. It reads as EnvironmentFile= does,
// but then expands "$" and skips an empty value, which the rows it checks
// therefore hold none of.
const char* const kSystemdReader = "/usr/lib/systemd/user-environment-generators/30-systemd-environment-d-generator";

// Its output: NAME=value lines, a value double-quoted with C escapes where needed.
std::map<std::string, std::string> generatorVariables(const std::string& output) {
  std::map<std::string, std::string> out;
  // A line counts only with its line feed; text after the last one is ignored.
  for (size_t begin = 0, end; (end = output.find('\n', begin)) != std::string::npos; begin = end + 1) {
    const std::string line = output.substr(begin, end - begin);
    const size_t equals = line.find('=');
    std::string value = line.substr(equals + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      // The outer quotes go first, then a single pass undoes the escapes, so an escaped backslash
      // followed by n stays a backslash and an n.
      std::string raw = value.substr(1, value.size() - 2);
      value.clear();
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) {
          const char c = raw[++i];
          // A character other than n, t and r stands for itself, which covers the escaped quote
          // and backslash.
          value.push_back(c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c);
        } else {
          value.push_back(raw[i]);
        }
      }
    }
    // The prefix keeps out other variables the generator may print, so a row's names need it to
    // take part in the comparison.
    if (line.starts_with("VANTLE_")) out[line.substr(0, equals)] = value;
  }
  return out;
}

TEST(EnvironmentFileReading, ReadsAsSystemdDoesAndSaysWhereEachAssignmentStands) {
  struct Row {
    const char* name;
    std::string text;
    std::vector<EnvironmentAssignment> assignments;
    std::optional<Unfinished> unfinished;
    // False for a row whose values the generator would change or skip, as with the empty values
    // and "$HOME" of the last row.
    bool systemdChecks = true;  // no "$" and no empty value
  };
  const Row rows[] = {
      {"export lines are marked; only B arrives",
       "export VANTLE_A=one\nVANTLE_B=two\n  export   VANTLE_C=\"three\"\n",
       {{"VANTLE_A", "one", 1, 1, true}, {"VANTLE_B", "two", 2, 2, false}, {"VANTLE_C", "three", 3, 3, true}},
       std::nullopt},
      {"blanks, comments and lines that assign nothing",
       "# a comment\n; another\n  VANTLE_A = spaced  \nnot an assignment\nVANTLE-B=x\n\tVANTLE_C=\"q\"\n",
       {{"VANTLE_A", "spaced", 3, 3, false}, {"VANTLE_C", "q", 6, 6, false}},
       std::nullopt},
      {"quotes and escapes",
       "VANTLE_A=\"a \\\"b\\\" \\\\ \\x\"\nVANTLE_B='it \"is\" \\ plain'\nVANTLE_C='a'\"b\"c\nVANTLE_D=x \"y\" \n"
       "VANTLE_E=a\\ \\b\n",
       {{"VANTLE_A", "a \"b\" \\ \\x", 1, 1, false},
        {"VANTLE_B", "it \"is\" \\ plain", 2, 2, false},
        {"VANTLE_C", "abc", 3, 3, false},
        {"VANTLE_D", "x \"y\"", 4, 4, false},
        {"VANTLE_E", "a b", 5, 5, false}},
       std::nullopt},
      {"continued and multi-line values span their lines",
       "VANTLE_A=\"one \\\ntwo\"\nVANTLE_B=bare\\\n  more\nVANTLE_C='first\nsecond'\nVANTLE_D=after\n",
       {{"VANTLE_A", "one two", 1, 2, false},
        {"VANTLE_B", "bare  more", 3, 4, false},
        {"VANTLE_C", "first\nsecond", 5, 6, false},
        {"VANTLE_D", "after", 7, 7, false}},
       std::nullopt},
      {"the last line without its line end", "VANTLE_A=1\nVANTLE_B=\"2\"",
       {{"VANTLE_A", "1", 1, 1, false}, {"VANTLE_B", "2", 2, 2, false}}, std::nullopt},
      {"a carriage return ends a line", "VANTLE_A=\"1\"\r\nVANTLE_B=2\r\n",
       {{"VANTLE_A", "1", 1, 1, false}, {"VANTLE_B", "2", 2, 2, false}}, std::nullopt},
      {"a quote open at the end", "VANTLE_A=1\nVANTLE_B=\"open\nstill\n",
       {{"VANTLE_A", "1", 1, 1, false}, {"VANTLE_B", "open\nstill\n", 2, 4, false}}, Unfinished::openQuote},
      {"a single quote open at the end", "VANTLE_A='open", {{"VANTLE_A", "open", 1, 1, false}},
       Unfinished::openQuote},
      {"continued past the end", "VANTLE_A=1\\\n", {{"VANTLE_A", "1", 1, 2, false}}, Unfinished::continuesPastEnd},
      {"a backslash last", "VANTLE_A=1\\", {{"VANTLE_A", "1", 1, 1, false}}, Unfinished::continuesPastEnd},
      {"empty values and a later line of a name",
       "VANTLE_A=\nVANTLE_B=\"\"\nVANTLE_A=\"$HOME `x`\"\n",
       {{"VANTLE_A", "", 1, 1, false}, {"VANTLE_B", "", 2, 2, false}, {"VANTLE_A", "$HOME `x`", 3, 3, false}},
       std::nullopt, false},
  };
  // Without the generator the rows are still checked against the table, and the test's result
  // rests on that alone.
  const bool withSystemd = ::access(kSystemdReader, X_OK) == 0;
  if (!withSystemd) std::cout << "systemd's environment generator is not installed; its reading is not compared\n";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const EnvironmentFileReading reading = readEnvironmentFile(row.text);
    // Stops the test on a mismatch, as the loop below indexes both lists by the same count.
    ASSERT_EQ(reading.assignments.size(), row.assignments.size());
    for (size_t i = 0; i < row.assignments.size(); ++i) {
      SCOPED_TRACE(row.assignments[i].name);
      EXPECT_EQ(reading.assignments[i].name, row.assignments[i].name);
      EXPECT_EQ(reading.assignments[i].value, row.assignments[i].value);
      EXPECT_EQ(reading.assignments[i].firstLine, row.assignments[i].firstLine);
      EXPECT_EQ(reading.assignments[i].lastLine, row.assignments[i].lastLine);
      EXPECT_EQ(reading.assignments[i].exported, row.assignments[i].exported);
    }
    EXPECT_EQ(reading.unfinished, row.unfinished);
    if (!withSystemd || !row.systemdChecks) continue;
    // A new home for each row, so the generator does not pick up the file of an earlier one.
    support::TempHome home;
    support::writeText(home.root() / "config" / "environment.d" / "vantle.conf", row.text);
    const auto run = support::runChild({kSystemdReader});
    ASSERT_EQ(run.exitStatus, 0) << run.standardError;
    // Compares variables() and not the assignments, so exported lines drop out on this side as
    // they do in the generator. Line numbers have no counterpart in its output.
    EXPECT_EQ(reading.variables(), generatorVariables(run.standardOutput)) << run.standardError;
  }
}

}  // namespace
}  // namespace service
