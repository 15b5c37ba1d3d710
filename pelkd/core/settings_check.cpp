#include "pelkd/core/settings_check.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

namespace pelkd {
namespace {

constexpr double kLongestMonthSec = 31 * 86400.0;

std::string shortest(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return buffer;
}

// Resolves the address as the listener does (passive, first address; an empty
// host is the wildcard) and binds it on port 0, so nothing the daemon will use is held.
std::optional<std::string> bind_host_problem(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), "0", &hints, &found); rc != 0) {
    return "cannot resolve '" + host + "': " + gai_strerror(rc);
  }
  std::optional<std::string> problem;
  int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) {
    problem = "cannot open a socket for '" + host + "': " + std::strerror(errno);
  } else {
    if (bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
      problem = "'" + host + "' is not an address this host can listen on: " + std::strerror(errno);
    }
    close(fd);
  }
  freeaddrinfo(found);
  return problem;
}

// The file is replaced by a rename within its folder, so the folder must exist
// and take new files. "folder X" is prefixed to why.
std::optional<std::string> folder_problem(const std::string& path, bool writable_too) {
  auto slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, std::max<std::size_t>(slash, 1));
  struct stat info {};
  const char* why = stat(folder.c_str(), &info) != 0                               ? " does not exist"
                    : !S_ISDIR(info.st_mode)                                       ? " is not a folder"
                    : writable_too && access(folder.c_str(), W_OK | X_OK) != 0 ? " is not writable"
                                                                                   : nullptr;
  if (why == nullptr) return std::nullopt;
  std::string problem = "folder ";
  problem.append(folder).append(why);
  return problem;
}

}  // namespace

std::vector<std::string> host_problems(const Settings& s, SettingsCheck check) {
  std::vector<std::string> problems;
  bool full = check == SettingsCheck::kFull;
  if (full) {
    if (auto why = bind_host_problem(s.BIND_HOST)) problems.push_back("PELK_BIND_HOST: " + *why);
  }
  if (auto why = folder_problem(s.CACHE_FILE, full)) problems.push_back("PELK_CACHE_FILE: " + *why);
  if (auto why = folder_problem(s.USAGE_FILE, full)) problems.push_back("PELK_USAGE_FILE: " + *why);
  return problems;
}

std::vector<SettingsWarning> settings_warnings(const Settings& s) {
  std::vector<SettingsWarning> warnings;
  if (!s.API_KEY_PRESENT) {
    warnings.push_back({"PELK_API_KEY", "not set: the daemon serves no time until a key is configured"});
  }
  // At start a folder that cannot be written now is a storage fault the daemon
  // rides through (every save failure is logged), not a reason to serve nothing.
  for (const auto& [variable, path] : {std::pair{"PELK_CACHE_FILE", &s.CACHE_FILE}, {"PELK_USAGE_FILE", &s.USAGE_FILE}}) {
    if (auto why = folder_problem(*path, true)) warnings.push_back({variable, *why + ": saves fail until it is"});
  }
  // Clients may keep the daemon on its active interval, or leave it on the idle one.
  double interval_sec = std::min(s.ACTIVE_REFRESH_SEC, s.IDLE_REFRESH_SEC);
  double requests_in_month = kLongestMonthSec / interval_sec;
  if (requests_in_month > static_cast<double>(s.REQUESTS_LIMIT)) {
    double days = static_cast<double>(s.REQUESTS_LIMIT) * interval_sec / 86400.0;
    warnings.push_back({"PELK_REQUESTS_LIMIT",
                        "a poll every " + shortest(interval_sec) + " s spends the " +
                            std::to_string(s.REQUESTS_LIMIT) + " requests of a month in " + shortest(days) +
                            " days; polls then stop until the month ends"});
  }
  return warnings;
}

}  // namespace pelkd
