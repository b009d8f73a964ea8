#pragma once
// A reader of the protobuf wire format, as much of it as a model package
// needs: varints (no zigzag), 64-bit, length-delimited and 32-bit records.
// Groups are refused. Every length is checked against what is left, so a
// hostile file can neither read past its end nor make us allocate for a
// length it does not hold. Failures throw MilError naming the offset.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace coreml::package {

class WireReader {
 public:
  // `message` names the message in errors; `base` is the offset of `bytes`
  // in the whole file.
  WireReader(std::string_view bytes, std::string message, size_t base = 0);

  // Moves to the next record; false at the end of the message.
  bool next();

  uint32_t field() const noexcept { return field_; }
  int wire() const noexcept { return wire_; }

  // The current record's payload; each checks the wire type and throws
  // "Message.field has wire type W, expected X" otherwise.
  uint64_t varint(const char* name) const;
  int64_t int64(const char* name) const { return int64_t(varint(name)); }
  std::string_view bytes(const char* name) const;
  std::string string(const char* name) const;
  // A sub-message's reader.
  WireReader message(const char* name, std::string subMessage) const;
  float float32(const char* name) const;
  double float64(const char* name) const;

  // Repeated scalars, packed or not: appends the current record's values.
  void varints(const char* name, std::vector<uint64_t>& out) const;
  void floats(const char* name, std::vector<float>& out) const;
  void doubles(const char* name, std::vector<double>& out) const;

  size_t offset() const noexcept { return base_ + start_; }
  [[noreturn]] void fail(const std::string& message) const;

 private:
  uint64_t readVarint(size_t& at) const;
  void expectWire(const char* name, int wire) const;

  std::string_view bytes_;
  std::string message_;
  size_t base_;
  size_t at_ = 0;
  size_t start_ = 0;  // payload of the current record
  uint32_t field_ = 0;
  int wire_ = 0;
  uint64_t value_ = 0;       // wire 0, 1, 5
  std::string_view payload_;  // wire 2
};

}  // namespace coreml::package
