#pragma once
// expectCaseTexts: checks every case of an error enumeration at once. The rows
// give one error of each case in declaration order, so a row's code is its
// position; each must read its text exactly, as description() and what(),
// and carry the domain.

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace support {

template <typename E>
struct CaseTextRow {
  E error;
  std::string text;
};

template <typename E>
void expectCaseTexts(const std::vector<CaseTextRow<E>>& rows, const std::string& domain) {
  int code = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(row.error.description(), row.text);
    EXPECT_EQ(std::string(row.error.what()), row.text);
    EXPECT_EQ(row.error.code(), code++);
    EXPECT_EQ(row.error.domain(), domain);
  }
}

}  // namespace support
