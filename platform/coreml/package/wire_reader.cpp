/*
 * Walks one protobuf message record by record over bytes it does not own. next() decodes a key and
 * leaves the value or a view of the payload in the members, and the getters read those, so they
 * mean something only after next() has returned true. A sub-message gets its own reader over the
 * same bytes, with a base that keeps error offsets counted from the outermost start. The bytes
 * must outlive the reader and the views it hands out.
 */
#include "coreml/package/wire_reader.h"

#include <cstring>

#include "coreml/mil/mil_error.h"

namespace coreml::package {

WireReader::WireReader(std::string_view bytes, std::string message, size_t base)
    : bytes_(bytes), message_(std::move(message)), base_(base) {}

void WireReader::fail(const std::string& message) const {
  throw mil::MilError(message_ + ": " + message + " at offset " + std::to_string(base_ + start_));
}

// Takes seven bits per byte, lowest first, and moves `at` past them: ac 02 is 0x2c + (2 << 7) =
// 300. Errors name the varint's first byte, which may differ from start_ that fail() reports.
uint64_t WireReader::readVarint(size_t& at) const {
  uint64_t value = 0;
  size_t begin = at;
  for (int k = 0; k < 10; ++k) {
    if (at >= bytes_.size()) throw mil::MilError(message_ + ": truncated varint at offset " + std::to_string(base_ + begin));
    uint8_t byte = uint8_t(bytes_[at++]);
    // Nine bytes carry 63 bits, so the tenth has room for a single one.
    if (k == 9 && byte > 1) throw mil::MilError(message_ + ": overlong varint at offset " + std::to_string(base_ + begin));
    value |= uint64_t(byte & 0x7f) << (7 * k);
    if ((byte & 0x80) == 0) return value;
  }
  throw mil::MilError(message_ + ": overlong varint at offset " + std::to_string(base_ + begin));
}

bool WireReader::next() {
  if (at_ >= bytes_.size()) return false;
  start_ = at_;
  uint64_t key = readVarint(at_);
  // The low three bits are the wire type and the rest the field number: key 0x12 is field 2, wire
  // type 2.
  uint64_t number = key >> 3;
  wire_ = int(key & 7);
  if (number == 0 || number > (uint64_t(1) << 29) - 1) fail("field number " + std::to_string(number) + " is invalid");
  field_ = uint32_t(number);
  start_ = at_;
  size_t left;
  switch (wire_) {
    case 0: value_ = readVarint(at_); break;
    case 1:
    case 5: {
      size_t width = wire_ == 1 ? 8 : 4;
      if (bytes_.size() - at_ < width) fail("truncated " + std::to_string(width * 8) + "-bit value");
      value_ = 0;
      for (size_t k = 0; k < width; ++k) value_ |= uint64_t(uint8_t(bytes_[at_ + k])) << (8 * k);
      at_ += width;
      break;
    }
    case 2: {
      uint64_t length = readVarint(at_);
      left = bytes_.size() - at_;
      // Compared as 64 bits before narrowing, so a huge length cannot wrap.
      if (length > left) fail("length " + std::to_string(length) + ", " + std::to_string(left) + " bytes left");
      payload_ = bytes_.substr(at_, size_t(length));
      // Past the length prefix now, so that message() can use start_ as the sub-message's base.
      start_ = at_;
      at_ += size_t(length);
      break;
    }
    default: fail("field " + std::to_string(field_) + " has unsupported wire type " + std::to_string(wire_));
  }
  return true;
}

void WireReader::expectWire(const char* name, int wire) const {
  if (wire_ != wire)
    fail(std::string(name) + " has wire type " + std::to_string(wire_) + ", expected " + std::to_string(wire));
}

uint64_t WireReader::varint(const char* name) const {
  expectWire(name, 0);
  return value_;
}

std::string_view WireReader::bytes(const char* name) const {
  expectWire(name, 2);
  return payload_;
}

std::string WireReader::string(const char* name) const { return std::string(bytes(name)); }

WireReader WireReader::message(const char* name, std::string subMessage) const {
  return WireReader(bytes(name), std::move(subMessage), base_ + start_);
}

float WireReader::float32(const char* name) const {
  expectWire(name, 5);
  uint32_t bits = uint32_t(value_);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

double WireReader::float64(const char* name) const {
  expectWire(name, 1);
  double d;
  std::memcpy(&d, &value_, 8);
  return d;
}

void WireReader::varints(const char* name, std::vector<uint64_t>& out) const {
  if (wire_ == 0) {
    out.push_back(value_);
    return;
  }
  // A packed record is a run of varints without keys. A second reader over the payload stops each
  // one at the payload's end; an empty payload appends nothing.
  WireReader packed(bytes(name), message_, base_ + start_);
  size_t at = 0;
  while (at < packed.bytes_.size()) out.push_back(packed.readVarint(at));
}

void WireReader::floats(const char* name, std::vector<float>& out) const {
  if (wire_ == 5) {
    out.push_back(float32(name));
    return;
  }
  std::string_view p = bytes(name);
  if (p.size() % 4 != 0) fail(std::string(name) + " holds " + std::to_string(p.size()) + " bytes, not a multiple of 4");
  for (size_t k = 0; k < p.size(); k += 4) {
    float f;
    // Copied with memcpy because the payload may start at an unaligned address.
    std::memcpy(&f, p.data() + k, 4);
    out.push_back(f);
  }
}

void WireReader::doubles(const char* name, std::vector<double>& out) const {
  if (wire_ == 1) {
    out.push_back(float64(name));
    return;
  }
  std::string_view p = bytes(name);
  if (p.size() % 8 != 0) fail(std::string(name) + " holds " + std::to_string(p.size()) + " bytes, not a multiple of 8");
  for (size_t k = 0; k < p.size(); k += 8) {
    double d;
    std::memcpy(&d, p.data() + k, 8);
    out.push_back(d);
  }
}

}  // namespace coreml::package
