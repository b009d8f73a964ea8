// The agent runs on Linux: no text it shows or prints may send the user to
// macOS, a Mac or a macOS application or command, name a key this keyboard
// does not have (the Command key and the Mac's modifier glyphs), or name the
// macOS parts the hot key stands in for. Scans every string literal of the
// agent's sources (comments and tests aside).
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/temp_home.h"

namespace stenor {
namespace {

namespace fs = std::filesystem;

void appendUtf8(std::string& out, unsigned long code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// The string literals of one C++ source, comments and character literals
// skipped, "\uXXXX" escapes decoded.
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
        if (source[i] == '\\' && source.compare(i + 1, 1, "u") == 0 && i + 6 <= source.size()) {
          appendUtf8(literal, std::stoul(source.substr(i + 2, 4), nullptr, 16));
          i += 5;
          continue;
        }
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

// Literals that hold macOS glyphs or names on purpose: what programs read
// and stored labels, which keep their values and are translated where they
// are shown.
struct Allowed {
  const char* file;  // the source's name
  const char* literal;
};
constexpr Allowed kAllowed[] = {
    // The glyph table that reads the modifiers of a stored hot-key label.
    {"trigger_settings.cpp", "⌃"},
    {"trigger_settings.cpp", "⌥"},
    {"trigger_settings.cpp", "⇧"},
    {"trigger_settings.cpp", "⌘"},
    // The receipt's "keycap" member, and the map that draws it as the key pressed here.
    {"dictation_outcome.cpp", "⌘Z"},
    {"dictation_outcome.cpp", "⌘V"},
    // The hot key's source values, never shown (displayName gives the words).
    {"hotkey_controller.cpp", "event tap"},
    {"hotkey_controller.cpp", "Carbon"},
    // A stored label the bar gallery draws.
    {"hud_state_fixtures.cpp", "⌥ /"},
};

bool allowed(const fs::path& path, const std::string& literal) {
  for (const Allowed& entry : kAllowed)
    if (path.filename() == entry.file && literal == entry.literal) return true;
  return false;
}

TEST(UserFacingTexts, NameTheLinuxSystemNotMacOS) {
  const std::regex macWords(R"(macOS|MacBook|\bthe Mac\b|\bMac store\b|System Settings|System Preferences|)"
                            R"(launchctl (bootstrap|bootout)|⌘|⌃|⌥|⇧|\bCommand[ +-]?[A-Z]\b|\bCmd\b|)"
                            R"(\bCarbon\b|\bevent tap\b)");
  size_t literals = 0;
  for (const auto& entry : fs::recursive_directory_iterator(support::sourceDirectory() / "apps" / "stenor")) {
    const fs::path& path = entry.path();
    const std::string name = path.filename().string();
    if (!(path.extension() == ".cpp" || path.extension() == ".h") || name.ends_with("_test.cpp") ||
        name.ends_with("_test_support.h"))
      continue;
    for (const std::string& literal : stringLiterals(support::readText(path))) {
      ++literals;
      if (allowed(path, literal)) continue;
      EXPECT_FALSE(std::regex_search(literal, macWords)) << path.lexically_relative(support::sourceDirectory()) << ": \""
                                                          << literal << "\"";
    }
  }
  EXPECT_GT(literals, 1000u) << "the scan found the sources";
}

TEST(UserFacingTexts, TheScanReadsLiteralsAndSkipsComments) {
  const std::string source =
      "// \"macOS in a comment\"\n/* \"the Mac\" */ auto a = \"one \\\"two\\\"\"; char c = '\"';\n"
      "auto b = R\"x(raw \"text\")x\"; auto k = \"\\u2318V \\u00e9x\";";
  EXPECT_EQ(stringLiterals(source), (std::vector<std::string>{"one \"two\"", "raw \"text\"", "⌘V éx"}));
}

}  // namespace
}  // namespace stenor
