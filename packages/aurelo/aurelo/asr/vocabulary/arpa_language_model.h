#pragma once
// ARPALanguageModel: a word-level unigram and bigram language model read from
// an ARPA text file, for CTC beam search. Scores are natural logarithms. A
// loaded model is an immutable value, shared freely between threads.

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "aurelo/shared/app_logger.h"
#include "foundation/error.h"

namespace aurelo {

class ARPAError : public foundation::Error {
 public:
  enum class Case { cannotOpen, readFailed };

  static ARPAError cannotOpen(std::string path) { return ARPAError(Case::cannotOpen, std::move(path), {}); }
  // A read that failed part-way; `detail` is the system's text.
  static ARPAError readFailed(std::string path, std::string detail) {
    return ARPAError(Case::readFailed, std::move(path), std::move(detail));
  }

  Case errorCase() const { return case_; }
  const std::string& path() const { return path_; }

  std::string description() const override {
    if (case_ == Case::readFailed) return "Cannot read ARPA file: " + path_ + ": " + detail_;
    return "Cannot open ARPA file: " + path_;
  }
  std::string domain() const override { return "Aurelo.ARPAError"; }
  int code() const override { return static_cast<int>(case_); }

 private:
  ARPAError(Case c, std::string path, std::string detail)
      : case_(c), path_(std::move(path)), detail_(std::move(detail)) {}
  Case case_;
  std::string path_;
  std::string detail_;
};

struct ARPALanguageModel {
  struct Entry {
    float logProb = 0;
    float backoff = 0;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  static constexpr float log10ToNat = 2.3025851f;
  static constexpr float unkLogProb = -23.026f;

  std::unordered_map<std::string, Entry> unigrams;
  std::unordered_map<std::string, std::unordered_map<std::string, Entry>> bigrams;

  ARPALanguageModel() = default;

  // Reads unigrams and bigrams; higher orders are ignored and malformed lines
  // (a line that is not UTF-8 among them) skipped with a warning. Throws
  // ARPAError::cannotOpen, or readFailed when reading stops part-way: a
  // model cut short would be wrong without saying so.
  static ARPALanguageModel load(const std::filesystem::path& url);

  // The bigram's probability when known, else the previous word's backoff
  // plus the word's unigram probability (unkLogProb for an unknown word).
  float score(const std::string& word, const std::optional<std::string>& prev) const;

  static const AppLogger& logger();
};

}  // namespace aurelo
