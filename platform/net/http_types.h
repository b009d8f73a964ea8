#pragma once
// The values one HTTP exchange is made of: header fields, a request and the
// head of a response. Immutable once built; safe to share.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/url.h"

namespace net {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  void add(std::string name, std::string value);
  // Replaces every field of that name with one.
  void set(const std::string& name, std::string value);
  void remove(std::string_view name);
  // The first field of that name.
  std::optional<std::string> value(std::string_view name) const;
  bool contains(std::string_view name) const { return value(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  URL url;
  Headers headers{};
  // The longest the connection may take to open, and the longest the
  // transfer may go without receiving a byte.
  std::chrono::seconds timeout{60};
};

struct Response {
  URL url;  // the address that answered, after redirects
  int statusCode = 0;
  Headers headers{};
  std::optional<std::int64_t> expectedContentLength{};  // absent when not stated
};

}  // namespace net
