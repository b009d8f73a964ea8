#pragma once
// SSMLTagParser: finds the phoneme, sub and say-as elements of a text (no
// nesting, no self-closing forms; names and attributes in any letter case).
// Pure; the compiled patterns are made once and shared by every thread.

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace aurelo {

struct SSMLParsedTag {
  struct Phoneme {
    std::string alphabet;  // "ipa" when not given
    std::string ph;
    std::string content;
    bool operator==(const Phoneme&) const = default;
  };
  struct Sub {
    std::string alias;
    std::string content;
    bool operator==(const Sub&) const = default;
  };
  struct SayAs {
    std::string interpretAs;
    std::optional<std::string> format;
    std::string content;
    bool operator==(const SayAs&) const = default;
  };
  using TagType = std::variant<Phoneme, Sub, SayAs>;

  // The whole element, from its "<" to the end of its closing tag, as UTF-8
  // byte offsets into the parsed text: [lowerBound, upperBound).
  struct Range {
    std::size_t lowerBound;
    std::size_t upperBound;
    bool operator==(const Range&) const = default;
  };

  TagType type;
  Range range;
};

struct SSMLTagParser {
  // The recognised elements, the last in the text first; no two overlap (an
  // element's content holds no "<", its attributes no ">"). REQUIRES:
  // well-formed UTF-8 (see foundation::repairUTF8), so that the ranges are
  // byte offsets into `text` itself.
  static std::vector<SSMLParsedTag> parse(const std::string& text);
};

}  // namespace aurelo
