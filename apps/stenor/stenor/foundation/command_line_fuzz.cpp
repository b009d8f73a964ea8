// Arbitrary command lines (one word per line of the input) must parse into a
// Command or fail with SpikeError or a platform error; anything else, or a
// crash, is a fault. Each "--text-file" reads one small fixed file, so that
// inputs cannot make the parser read the machine's own files.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "stenor/foundation/command_line.h"
#include "stenor/foundation/spike_error.h"

namespace {

// A small file made on first use and removed when the process exits.
class TextFile {
 public:
  TextFile() {
    char name[] = "/tmp/stenor-fuzz-text-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) std::abort();
    const char text[] = "fuzz text\n";
    if (::write(fd, text, sizeof text - 1) != static_cast<ssize_t>(sizeof text - 1)) std::abort();
    ::close(fd);
    path_ = name;
  }
  ~TextFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const std::string& textFile() {
  static const TextFile file;
  return file.path();
}

std::vector<std::string> wordsOf(const uint8_t* data, size_t size) {
  std::vector<std::string> words{"stenor"};
  std::string word;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  if (!word.empty()) words.push_back(word);
  for (size_t i = 1; i + 1 < words.size(); ++i)
    if (words[i] == "--text-file") words[i + 1] = textFile();
  return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> words = wordsOf(data, size);
  try {
    const stenor::Command command = stenor::parseCommand(words, {});
    // "paste" always pastes.
    if (command.which == stenor::Command::Case::paste &&
        !command.arguments<stenor::TextArguments>().paste)
      std::abort();
  } catch (const stenor::SpikeError&) {
  } catch (const foundation::PlatformError&) {
  }
  return 0;
}
