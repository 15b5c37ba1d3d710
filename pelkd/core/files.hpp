// Whole-file reads and replacements. A replacement goes through a temporary file
// in the same folder and a rename, so a reader only ever sees a whole document,
// also when the process is killed mid-write.
#pragma once

#include <optional>
#include <string>

namespace pelkd {

// Replaces the file's content with text; throws std::runtime_error with a readable message.
void replace_file(const std::string& path, const std::string& text);

// The file's whole content, or absent when no file exists at path; throws
// std::runtime_error for any other failure.
std::optional<std::string> read_file_if_exists(const std::string& path);

}  // namespace pelkd
