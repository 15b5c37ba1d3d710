#include "pelkd/core/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string_view>
#include <utility>

namespace pelkd {
namespace {

// A temporary file is named <path>.tmp.<16 random hexadecimal digits>.
inline constexpr std::string_view kTemporaryMarker = ".tmp.";
inline constexpr std::size_t kRandomDigits = 16;
// A name that is taken is drawn again; 2^64 names make a second clash unheard of.
inline constexpr int kNameAttempts = 8;

// The folder of path ("." for a bare name) and the name within it.
std::pair<std::string, std::string> split_path(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string temporary_name(const std::string& path) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  char suffix[kRandomDigits + 1];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
  return path + std::string(kTemporaryMarker) + suffix;
}

// What follows the marker in a temporary name: ours, or <pid>.<counter> of earlier builds.
bool is_temporary_suffix(std::string_view suffix) {
  auto hex = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'); };
  if (suffix.size() == kRandomDigits && std::all_of(suffix.begin(), suffix.end(), hex)) return true;
  auto dot = suffix.find('.');
  auto digits = [](std::string_view part) {
    return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  };
  return dot != std::string_view::npos && digits(suffix.substr(0, dot)) && digits(suffix.substr(dot + 1));
}

// 0, or the errno of the failed write.
int write_all(int fd, std::string_view text, off_t offset = -1) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = offset < 0 ? ::write(fd, data, left) : ::pwrite(fd, data, left, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    data += n;
    left -= static_cast<std::size_t>(n);
    if (offset >= 0) offset += n;
  }
  return 0;
}

// Writes text to fd and syncs its data when asked, then closes it; 0 or the errno.
int write_and_close(int fd, std::string_view text, bool sync_data, off_t offset = -1) {
  int error = write_all(fd, text, offset);
  if (error == 0 && sync_data && ::fdatasync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

// An unnamed file in the folder, written whole (and synced) and then linked at path,
// so a kill mid-write leaves nothing behind. False where the file system or a
// missing /proc does not allow it, or on any failure but a taken name: the named
// way then reports it.
bool create_unnamed(const std::string& path, const std::string& text, bool sync_data) {
  int fd = ::open(split_path(path).first.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  int error = write_all(fd, text);
  if (error == 0 && sync_data && ::fdatasync(fd) != 0) error = errno;
  if (error == 0) {
    char proc_path[48];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, proc_path, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) error = errno;
  }
  ::close(fd);
  if (error == EEXIST) throw FileError(EEXIST, path);
  return error == 0;
}

class HostStorage : public Storage {
 public:
  PathKind kind_of(const std::string& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return PathKind::kNone;
      throw FileError(errno, path);
    }
    return S_ISREG(st.st_mode)   ? PathKind::kRegular
           : S_ISDIR(st.st_mode) ? PathKind::kDirectory
           : S_ISLNK(st.st_mode) ? PathKind::kLink
                                 : PathKind::kOther;
  }

  void create(const std::string& path, const std::string& text, bool sync_data) override {
    if (create_unnamed(path, text, sync_data)) return;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw FileError(errno, path);
    if (int error = write_and_close(fd, text, sync_data)) {
      ::unlink(path.c_str());
      throw FileError(error, path);
    }
  }

  void overwrite_synced(const std::string& path, std::size_t offset, std::string_view bytes) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) throw FileError(errno, path);
    struct stat st {};
    int error = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    if (error != 0) {
      ::close(fd);
      throw FileError(error, path);
    }
    if (int error = write_and_close(fd, bytes, true, static_cast<off_t>(offset))) throw FileError(error, path);
  }

  void rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) throw FileError(errno, to);
  }

  void remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) throw FileError(errno, path);
  }

  void sync_folder(const std::string& folder) override {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw FileError(errno, folder);
    int error = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    if (error != 0) throw FileError(error, folder);
  }

  std::optional<std::string> read(const std::string& path, std::size_t max_bytes) override;

  std::vector<std::string> names_in(const std::string& folder) override {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);
    return names;
  }
};

std::optional<std::string> HostStorage::read(const std::string& path, std::size_t max_bytes) {
  // No symbolic link is followed and nothing waits: a FIFO or device put at the
  // path must not hold up start, and only a regular file is read at all.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) throw std::runtime_error("not a regular file (a symbolic link): '" + path + "'");
    throw FileError(errno, path);
  }
  struct ::stat info {};
  if (::fstat(fd, &info) != 0) {
    int error = errno;
    ::close(fd);
    throw FileError(error, path);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    throw std::runtime_error("not a regular file: '" + path + "'");
  }
  std::string content;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      throw FileError(error, path);
    }
    if (n == 0) break;
    if (content.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      throw std::runtime_error("file exceeds " + std::to_string(max_bytes) + " bytes: '" + path + "'");
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

Storage* installed_storage = nullptr;

std::runtime_error refusal(const std::string& path, PathKind kind) {
  const char* what = kind == PathKind::kDirectory ? "a directory" : kind == PathKind::kLink ? "a symbolic link" : "not a regular file";
  return std::runtime_error("refusing to write '" + path + "': it is " + what);
}

// A new file under a fresh temporary name beside path, holding text; returns the name.
std::string write_temporary(const std::string& path, const std::string& text, bool sync_data) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = temporary_name(path);
    try {
      storage().create(name, text, sync_data);
      return name;
    } catch (const FileError& e) {
      if (e.error != EEXIST) throw FileError(e.error, path);
    }
  }
  throw FileError(EEXIST, path);
}

}  // namespace

FileError::FileError(int error_number, const std::string& path)
    : std::runtime_error("[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number) + ": '" + path + "'"),
      error(error_number) {}

Storage& storage() {
  static HostStorage host;
  return installed_storage != nullptr ? *installed_storage : host;
}

void set_storage(Storage* replacement) { installed_storage = replacement; }

void replace_file(const std::string& path, const std::string& text, Durability durability) {
  Storage& files = storage();
  // rename never moves a directory away (EISDIR) and replaces a link, never its
  // target; the check refuses both before anything is written.
  PathKind kind = files.kind_of(path);
  if (kind != PathKind::kNone && kind != PathKind::kRegular) throw refusal(path, kind);
  bool synced = durability == Durability::kSynced;
  // Synced data before the rename: otherwise a power loss can keep the new name and
  // lose its content.
  std::string temporary = write_temporary(path, text, synced);
  try {
    files.rename(temporary, path);
  } catch (const FileError&) {
    try {
      files.remove(temporary);
    } catch (const FileError&) {
      // Left for remove_temporary_leftovers at the next start.
    }
    throw;
  }
  if (synced) files.sync_folder(split_path(path).first);
}

void remove_temporary_leftovers(const std::string& path) {
  auto [folder, name] = split_path(path);
  std::string prefix = name + std::string(kTemporaryMarker);
  Storage& files = storage();
  for (const std::string& entry : files.names_in(folder)) {
    if (entry.size() <= prefix.size() || entry.compare(0, prefix.size(), prefix) != 0) continue;
    if (!is_temporary_suffix(std::string_view(entry).substr(prefix.size()))) continue;
    std::string entry_path = folder + "/" + entry;
    try {
      if (files.kind_of(entry_path) == PathKind::kRegular) files.remove(entry_path);
    } catch (const FileError&) {
      // Tried again at the next start.
    }
  }
}

std::optional<std::string> read_file_if_exists(const std::string& path, std::size_t max_bytes) {
  return storage().read(path, max_bytes);
}

}  // namespace pelkd
