// Whole-file reads and replacements. A replacement goes through a temporary file
// in the same folder and a rename, so a reader only ever sees a whole document,
// also when the process is killed mid-write.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace pelkd {

// How a finished temporary file takes the place of the old document.
enum class SwapMode {
  // rename over the old file: on ext4 this also starts writing the new data out,
  // which guards a rarely written file against power loss.
  kRename,
  // exchange the two names, then remove the old document: the same atomic view for
  // readers at a fraction of the cost, for a file rewritten on every request.
  kExchange,
};

// Replaces the file's content with text; throws std::runtime_error with a readable message.
void replace_file(const std::string& path, const std::string& text, SwapMode mode = SwapMode::kRename);

// The whole content of the regular file at path, or absent when nothing exists
// there. Never follows a symbolic link at path and never blocks on it; throws
// std::runtime_error for any other failure, for anything but a regular file and
// for a file longer than max_bytes.
std::optional<std::string> read_file_if_exists(const std::string& path, std::size_t max_bytes);

}  // namespace pelkd
