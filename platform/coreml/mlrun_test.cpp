// The mlrun tool as a child process: describing a model, running one
// prediction from .npy files, and failing with the error on stderr.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "coreml/ml_test_helpers.h"
#include "foundation/file_io.h"
#include "support/temp_home.h"

namespace coreml {
namespace {

namespace fs = std::filesystem;

// Builds a version 1.0 .npy file: magic string, two version bytes, a little-endian 16-bit header
// length, the header and the raw data. Spaces pad the 10 leading bytes, the header and its newline
// to a multiple of 64. For '<f4' and "2," the text is 57 characters, so 60 spaces and the newline
// make 118, and the data starts at 128. The high length byte is fixed at 0, so the header must
// stay below 256 bytes.
std::string npy(const std::string& descr, const std::string& shape, const std::string& data) {
  std::string header = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': (" + shape + "), }";
  while ((10 + header.size() + 1) % 64 != 0) header += ' ';
  header += '\n';
  std::string out = "\x93NUMPY";
  out += char(1);
  out += char(0);
  out += char(header.size());
  out += char(0);
  return out + header + data;
}

class MlrunTest : public support::TempHomeTest {
 protected:
  int mlrun(const std::string& args) {
    std::string command = (support::binaryDirectory() / "mlrun").string() + " " + args + " >" +
                          (tempHome.root() / "out.txt").string() + " 2>" + (tempHome.root() / "err.txt").string();
    // The shell empties both output files on every run, so text has to be read before the next
    // call. The result is -1 if the shell didn't exit normally.
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string text(const char* name) { return support::readText(tempHome.root() / name); }
};

TEST_F(MlrunTest, DescribesRunsAndFails) {
  fs::path model = tempHome.root() / "Half.mlmodelc";
  support::MLModelWriter().write(model, testing::program("tensor<fp32, [2]> x",
                                                         "            tensor<fp16, [2]> y = cast(dtype = string(\"fp16\"), x = x);\n", "y"),
                                 std::string(R"([{"userDefinedMetadata" : {"config" : "{\"a\": 1}"}}])"));
  ASSERT_EQ(mlrun(model.string() + " --describe"), 0) << text("err.txt");
  std::string description = text("out.txt");
  EXPECT_NE(description.find("\"dataType\" : \"Float16\""), std::string::npos) << description;
  // The metadata value is itself JSON text, so its inner quotes must come out escaped again.
  EXPECT_NE(description.find("\"config\" : \"{\\\"a\\\": 1}\""), std::string::npos) << description;

  float values[2] = {1.5f, -2.25f};
  std::string data(reinterpret_cast<const char*>(values), sizeof values);
  foundation::writeFileAtomically(tempHome.root() / "x.npy", npy("<f4", "2,", data));
  ASSERT_EQ(mlrun(model.string() + " --input x=" + (tempHome.root() / "x.npy").string() + " --output-dir " +
                  (tempHome.root() / "out").string()),
            0)
      << text("err.txt");
  std::string y = foundation::readFile(tempHome.root() / "out" / "y.npy");
  EXPECT_NE(y.find("'descr': '<f2'"), std::string::npos);
  EXPECT_NE(y.find("'shape': (2,)"), std::string::npos);
  EXPECT_EQ(y.size() % 64, 4u);  // 64-byte header, then two halves
  // 1.5 is 0x3e00 and -2.25 is 0xc080 as halves, stored low byte first. The explicit length keeps
  // the leading zero byte from ending the string.
  EXPECT_EQ(y.substr(y.size() - 4), std::string("\x00\x3e\x80\xc0", 4));

  EXPECT_EQ(mlrun((tempHome.root() / "Nothing.mlmodelc").string() + " --describe"), 1);
  EXPECT_NE(text("err.txt").find("model 'Nothing'"), std::string::npos);
  // Twelve bytes are three floats, so the file is well formed and only its shape disagrees with
  // the model's [2].
  foundation::writeFileAtomically(tempHome.root() / "bad.npy", npy("<f4", "3,", std::string(12, '\0')));
  EXPECT_EQ(mlrun(model.string() + " --input x=" + (tempHome.root() / "bad.npy").string() + " --output-dir " +
                  (tempHome.root() / "out").string()),
            1);
  EXPECT_NE(text("err.txt").find("input feature 'x' has shape [3]"), std::string::npos) << text("err.txt");
  // With neither --describe nor inputs the status is 2, apart from the 1 of the failed runs above.
  EXPECT_EQ(mlrun(model.string()), 2);
}

}  // namespace
}  // namespace coreml
