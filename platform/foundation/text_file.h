#pragma once
// Reading a file that must hold UTF-8 text, such as a tool's output file.

#include <filesystem>
#include <string>

namespace foundation {

// The whole file, checked to be valid UTF-8. Throws PlatformError: readFile's
// errors, or code 261 ("The file <path> couldn't be read as UTF-8 text.")
// when the bytes are not UTF-8.
std::string readUTF8File(const std::filesystem::path& path);

}  // namespace foundation
