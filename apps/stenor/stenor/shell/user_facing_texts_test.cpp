// The agent runs on Linux: no text it shows or prints may send the user to
// macOS, a Mac or a macOS application or command. Scans every string literal
// of the agent's sources (comments and tests aside).
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/temp_home.h"

namespace stenor {
namespace {

namespace fs = std::filesystem;

// The string literals of one C++ source, comments and character literals skipped.
std::vector<std::string> stringLiterals(const std::string& source) {
  std::vector<std::string> out;
  for (size_t i = 0; i < source.size();) {
    if (source.compare(i, 2, "//") == 0) {
      i = source.find('\n', i);
      if (i == std::string::npos) break;
    } else if (source.compare(i, 2, "/*") == 0) {
      i = source.find("*/", i);
      if (i == std::string::npos) break;
      i += 2;
    } else if (source.compare(i, 2, "R\"") == 0) {
      const size_t open = source.find('(', i);
      const std::string close = ")" + source.substr(i + 2, open - i - 2) + "\"";
      const size_t end = source.find(close, open);
      out.push_back(source.substr(open + 1, end - open - 1));
      i = end + close.size();
    } else if (source[i] == '"' || source[i] == '\'') {
      const char quote = source[i];
      std::string literal;
      for (++i; i < source.size() && source[i] != quote; ++i) {
        if (source[i] == '\\') ++i;
        literal.push_back(source[i]);
      }
      ++i;
      if (quote == '"') out.push_back(literal);
    } else {
      ++i;
    }
  }
  return out;
}

TEST(UserFacingTexts, NameTheLinuxSystemNotMacOS) {
  const std::regex macWords(R"(macOS|MacBook|\bthe Mac\b|\bMac store\b|System Settings|System Preferences|launchctl (bootstrap|bootout))");
  size_t literals = 0;
  for (const auto& entry : fs::recursive_directory_iterator(support::sourceDirectory() / "apps" / "stenor")) {
    const fs::path& path = entry.path();
    const std::string name = path.filename().string();
    if (!(path.extension() == ".cpp" || path.extension() == ".h") || name.ends_with("_test.cpp") ||
        name.ends_with("_test_support.h"))
      continue;
    for (const std::string& literal : stringLiterals(support::readText(path))) {
      ++literals;
      EXPECT_FALSE(std::regex_search(literal, macWords)) << path.lexically_relative(support::sourceDirectory()) << ": \""
                                                          << literal << "\"";
    }
  }
  EXPECT_GT(literals, 1000u) << "the scan found the sources";
}

TEST(UserFacingTexts, TheScanReadsLiteralsAndSkipsComments) {
  const std::string source =
      "// \"macOS in a comment\"\n/* \"the Mac\" */ auto a = \"one \\\"two\\\"\"; char c = '\"';\n"
      "auto b = R\"x(raw \"text\")x\";";
  EXPECT_EQ(stringLiterals(source), (std::vector<std::string>{"one \"two\"", "raw \"text\""}));
}

}  // namespace
}  // namespace stenor
