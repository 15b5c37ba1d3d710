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
#include <stdexcept>
#include <string_view>
#include <utility>

namespace pelkd {
namespace {

// A temporary file is named <path>.tmp.<16 random hexadecimal digits>.
inline constexpr std::string_view kTemporaryMarker = ".tmp.";
inline constexpr std::size_t kRandomDigits = 16;
// A name that is taken is drawn again; 2^64 names make a second clash unheard of.
inline constexpr int kNameAttempts = 8;

std::runtime_error file_error(int error, const std::string& path) {
  return std::runtime_error("[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": '" + path + "'");
}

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
int write_all(int fd, const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

std::runtime_error refusal(const std::string& path, mode_t mode) {
  const char* what = S_ISDIR(mode) ? "a directory" : S_ISLNK(mode) ? "a symbolic link" : "not a regular file";
  return std::runtime_error("refusing to write '" + path + "': it is " + what);
}

// Throws unless path names a regular file or nothing.
void check_replaceable(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw file_error(errno, path);
  }
  if (!S_ISREG(st.st_mode)) throw refusal(path, st.st_mode);
}

// An unnamed file in the folder, written whole and then linked under a temporary
// name, so a kill mid-write leaves nothing behind. Absent where the file system
// or a missing /proc does not allow it (or on any failure: the named way reports it).
std::optional<std::string> write_unnamed_temporary(const std::string& path, const std::string& text) {
  int fd = ::open(split_path(path).first.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> linked;
  if (write_all(fd, text) == 0) {
    char proc_path[48];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    for (int attempt = 0; attempt < kNameAttempts && !linked; ++attempt) {
      std::string name = temporary_name(path);
      if (::linkat(AT_FDCWD, proc_path, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        linked = name;
      } else if (errno != EEXIST) {
        break;
      }
    }
  }
  ::close(fd);
  return linked;
}

// A new file under a fresh temporary name beside path, holding text; returns the name.
std::string write_temporary(const std::string& path, const std::string& text) {
  if (auto name = write_unnamed_temporary(path, text)) return *name;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = temporary_name(path);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) throw file_error(errno, path);
    int error = write_all(fd, text);
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
      ::unlink(name.c_str());
      throw file_error(error, path);
    }
    return name;
  }
  throw file_error(EEXIST, path);
}

}  // namespace

void replace_file(const std::string& path, const std::string& text, SwapMode mode) {
  check_replaceable(path);
  std::string temporary = write_temporary(path, text);
  if (mode == SwapMode::kExchange &&
      ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
    // The temporary name now holds what stood at path. Anything but a file can only
    // have appeared there since the check: it goes back where it was.
    struct stat previous {};
    if (::lstat(temporary.c_str(), &previous) == 0 && !S_ISREG(previous.st_mode)) {
      ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE);
      ::unlink(temporary.c_str());
      throw refusal(path, previous.st_mode);
    }
    ::unlink(temporary.c_str());
    return;
  }
  // The first write (nothing to exchange with) and file systems without exchange.
  // rename never moves a directory away (EISDIR) and replaces a link, never its target.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    throw file_error(error, path);
  }
}

void remove_temporary_leftovers(const std::string& path) {
  auto [folder, name] = split_path(path);
  std::string prefix = name + std::string(kTemporaryMarker);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view entry_name(entry->d_name);
    if (entry_name.size() <= prefix.size() || entry_name.substr(0, prefix.size()) != prefix) continue;
    if (!is_temporary_suffix(entry_name.substr(prefix.size()))) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
  }
  ::closedir(dir);
}

std::optional<std::string> read_file_if_exists(const std::string& path, std::size_t max_bytes) {
  // No symbolic link is followed and nothing waits: a FIFO or device put at the
  // path must not hold up start, and only a regular file is read at all.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) throw std::runtime_error("not a regular file (a symbolic link): '" + path + "'");
    throw file_error(errno, path);
  }
  struct ::stat info {};
  if (::fstat(fd, &info) != 0) {
    int error = errno;
    ::close(fd);
    throw file_error(error, path);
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
      throw file_error(error, path);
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

}  // namespace pelkd
