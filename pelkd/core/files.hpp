// Whole-file reads and replacements, and the storage seam they go through. A
// replacement goes through a temporary file in the same folder and a rename, so a
// reader only ever sees a whole document, also when the process is killed
// mid-write; a synced replacement also survives a power loss whole (old or new).
// Temporary names carry a random part, so a restarted daemon (the same pid again,
// as pid 1 of a container) never meets its own leftovers, and
// remove_temporary_leftovers clears those at start.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pelkd {

// A failed file operation; the message never quotes a file's content.
class FileError : public std::runtime_error {
 public:
  FileError(int error, const std::string& path);
  int error;  // the errno value
};

enum class PathKind { kNone, kRegular, kDirectory, kLink, kOther };

// The primitives every file write and read of the daemon goes through. Tests put a
// simulated file system in place that can lose, at a simulated power cut, whatever
// was not yet synced. Every operation throws FileError on failure.
class Storage {
 public:
  virtual ~Storage() = default;
  // What stands at path, without following a link.
  virtual PathKind kind_of(const std::string& path) = 0;
  // A new file at path (EEXIST when the name is taken) holding text; its data is
  // synced before the name appears when sync_data is true.
  virtual void create(const std::string& path, const std::string& text, bool sync_data) = 0;
  // Writes bytes at offset into the existing regular file at path, then syncs its data.
  virtual void overwrite_synced(const std::string& path, std::size_t offset, std::string_view bytes) = 0;
  virtual void rename(const std::string& from, const std::string& to) = 0;
  virtual void remove(const std::string& path) = 0;
  // Makes the folder's entries (new names, renames) survive a power loss.
  virtual void sync_folder(const std::string& folder) = 0;
  // The content of the regular file at path (absent when nothing is there); a
  // link, a FIFO or a file longer than max_bytes is an error. Never blocks on a FIFO.
  virtual std::optional<std::string> read(const std::string& path, std::size_t max_bytes) = 0;
  // The names in folder; empty when it cannot be read.
  virtual std::vector<std::string> names_in(const std::string& folder) = 0;
};

// The storage in use: the host's file systems unless a test installed another.
Storage& storage();
// Installs a replacement (nullptr: the host's file systems again). Not while a write runs.
void set_storage(Storage* replacement);

// How far a replacement must have gone when replace_file returns.
enum class Durability {
  // Whole for readers and across a kill of the process; a power loss may leave the
  // old document or, on some file systems, an empty file.
  kVisible,
  // The data synced before the rename and the folder after it: after a power loss
  // the file holds the old or the new document, whole. Costs two syncs.
  kSynced,
};

// Replaces the file's content with text; throws std::runtime_error with a readable
// message that never quotes a file's content. A path that exists as anything but a
// regular file (a directory, a symbolic link) is refused: never moved, never followed.
void replace_file(const std::string& path, const std::string& text, Durability durability = Durability::kVisible);

// Removes the temporary files that replace_file makes for path (and that a killed
// process left behind) from path's folder; no other name is touched. Never fails.
void remove_temporary_leftovers(const std::string& path);

// The whole content of the regular file at path, or absent when nothing exists
// there. Never follows a symbolic link at path and never blocks on it; throws
// std::runtime_error for any other failure, for anything but a regular file and
// for a file longer than max_bytes.
std::optional<std::string> read_file_if_exists(const std::string& path, std::size_t max_bytes);

}  // namespace pelkd
