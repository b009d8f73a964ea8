#pragma once
// MandarinPolyphoneCatalog: the polyphonic characters and their readings
// that go with the g2pW model, read from "POLYPHONIC_CHARS.txt": one
// "<hanzi><space or tab><bopomofo>" per line, "#" comments, LF, CR or CR LF
// line ends. The sorted list of distinct readings is the model's label
// space (a label's position is its output class); each character keeps the
// positions of its own readings in file order.
//
// Characters and readings compare under canonical equivalence. Immutable
// after construction; safe to share between threads. Parsing throws
// MandarinPolyphoneCatalog::LoadError; file reads throw the platform's error.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/error.h"

namespace aurelo {

class MandarinPolyphoneCatalog {
 public:
  class LoadError : public foundation::Error {
   public:
    explicit LoadError(std::string detail) : detail_(std::move(detail)) {}
    const std::string& detail() const { return detail_; }
    std::string description() const override { return "POLYPHONIC_CHARS.txt parse error: " + detail_; }
    std::string domain() const override { return "Aurelo.MandarinPolyphoneCatalog.LoadError"; }
    int code() const override { return 0; }

   private:
    std::string detail_;
  };

  MandarinPolyphoneCatalog() = default;
  explicit MandarinPolyphoneCatalog(std::string_view text);
  // Reads `path` only as a regular file (links followed); a FIFO or a
  // device throws foundation::notRegularFile unopened.
  static MandarinPolyphoneCatalog load(const std::filesystem::path& path);

  // Characters in the order of their first line, canonically composed.
  const std::vector<std::string>& chars() const { return chars_; }
  // Distinct readings, ascending by scalar values.
  const std::vector<std::string>& labels() const { return labels_; }
  const std::unordered_map<std::string, std::vector<std::size_t>>& candidatesByChar() const { return candidatesByChar_; }
  const std::unordered_map<std::string, std::size_t>& charIndex() const { return charIndex_; }

  // Label positions of a character's readings; null when it is not listed.
  const std::vector<std::size_t>* candidates(std::string_view character) const;
  std::optional<std::string> bopomofo(long label) const;
  std::optional<std::string> bopomofoDigitForm(long label) const;
  // "ㄓㄨㄥˋ" as "ㄓㄨㄥ4": a trailing ˊ ˇ ˋ ˙ becomes 2 3 4 5; anything
  // else gets 1 appended. The empty string stays empty.
  static std::string toneDigitForm(std::string_view label);

 private:
  std::vector<std::string> chars_;
  std::vector<std::string> labels_;
  std::unordered_map<std::string, std::vector<std::size_t>> candidatesByChar_;
  std::unordered_map<std::string, std::size_t> charIndex_;
};

}  // namespace aurelo
