#pragma once
// Word segmentation of a run of Chinese characters with the four-state
// hidden Markov model of the jieba segmenter and a Viterbi search.
//
// MandarinJiebaHmmTables holds the log probabilities, read from three
// little-endian files of 32-bit floats with no header:
//   jieba_hmm_start.bin  16 bytes: start[begin, middle, end, single]
//   jieba_hmm_trans.bin  64 bytes: trans[from][to], row by row
//   jieba_hmm_emit.bin   20-byte records: u32 scalar value, 4 floats
// A later emission record for a character replaces an earlier one.
// Both types are immutable after construction and safe to share between
// threads. Parsing throws MandarinJiebaHmmTables::LoadError; file reads
// throw the platform's error unchanged.
#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/error.h"

namespace aurelo {

enum class JiebaHmmState { begin = 0, middle = 1, end = 2, single = 3 };

class MandarinJiebaHmmTables {
 public:
  using Row = std::array<double, 4>;  // indexed by JiebaHmmState
  using Emissions = std::unordered_map<std::string, Row>;

  class LoadError : public foundation::Error {
   public:
    enum class Kind { truncated, wrongSize };
    static LoadError truncated(std::string name);
    static LoadError wrongSize(std::string name, std::size_t expected, std::size_t actual);

    Kind kind() const { return kind_; }
    const std::string& name() const { return name_; }
    std::size_t expected() const { return expected_; }
    std::size_t actual() const { return actual_; }
    std::string description() const override;
    std::string domain() const override { return "Aurelo.MandarinJiebaHmmTables.LoadError"; }
    int code() const override { return static_cast<int>(kind_); }

   private:
    LoadError(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {}
    Kind kind_;
    std::string name_;
    std::size_t expected_ = 0;
    std::size_t actual_ = 0;
  };

  // Emission of every state for a character the table does not hold.
  static constexpr double unknownCharLogProb = -3.14e38;

  // Emission keys are single characters, stored in canonical composed form.
  MandarinJiebaHmmTables(Row start, std::array<Row, 4> trans, Emissions emit);
  MandarinJiebaHmmTables(std::string_view startData, std::string_view transData, std::string_view emitData);

  // Reads the start, transition and emission files in that order.
  static MandarinJiebaHmmTables load(const std::filesystem::path& directory);

  struct Encoded {
    std::string start;
    std::string trans;
    std::string emit;  // records in ascending order of scalar value
  };
  // The three files' bytes, values narrowed to 32-bit floats.
  Encoded encoded() const;

  const Row& start() const { return start_; }
  const std::array<Row, 4>& trans() const { return trans_; }
  const Emissions& emit() const { return emit_; }
  // The emission row of one character; absent characters get
  // unknownCharLogProb in every state.
  Row emission(std::string_view character) const;

 private:
  Row start_{};
  std::array<Row, 4> trans_{};
  Emissions emit_;
};

class MandarinJiebaHmm {
 public:
  explicit MandarinJiebaHmm(MandarinJiebaHmmTables tables) : tables_(std::move(tables)) {}

  const MandarinJiebaHmmTables& tables() const { return tables_; }
  // The words of `text` in order; joined, they give `text` back.
  std::vector<std::string> segment(std::string_view text) const;

 private:
  MandarinJiebaHmmTables tables_;
};

}  // namespace aurelo
