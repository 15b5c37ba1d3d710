/*
 * Runs one helper process for one HTTPS exchange and turns what it does into a reply or an
 * exception. The constructor starts the process over two pipes and waits for its ready message;
 * exchange then sends the request, closes the helper's input, reads until its output ends, checks
 * its exit status and decodes the bytes. Closing the input means an object serves a single
 * exchange. Waits for the helper's pipes and its exit go through wait_for, which shares one
 * deadline across the steps and gives up once stopping is set. However the object ends, stop kills
 * and reaps a helper still running and closes the descriptors.
 */
#include "pelkd/sync/fetch_helper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <tuple>
#include <vector>

#include "pelkd/core/log.hpp"
#include "pelkd/core/sync_failure.hpp"
#include "pelkd/sync/fetch_frame.hpp"

namespace pelkd {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A ready message, an outcome message and their heads: anything longer is refused.
constexpr std::size_t kMaxHelperOutputBytes = kMaxMessagePayloadBytes + 4 * kMessageHeadBytes + 256;
// The size of the stack buffer in read_from_helper, equal to the default capacity of a Linux pipe.
constexpr std::size_t kReadChunkBytes = 64 * 1024;

// The only variables the helper gets: the CA bundle and the proxy settings its
// HTTPS library reads. Never PELK_API_KEY: the key goes over the pipe.
constexpr const char* kHelperVariables[] = {"SSL_CERT_FILE", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                            "ALL_PROXY",     "no_proxy",    "NO_PROXY"};

// Stream formatting drops trailing zeros: 45.0 reads "45", where std::to_string would give
// "45.000000".
std::string seconds_text(double seconds) {
  std::ostringstream text;
  text << seconds;
  return text.str();
}

// Resetting to -1 makes a second call do nothing. exchange closes to_helper_ early and stop closes
// it again, by when the number could belong to another descriptor.
void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Logs the helper's lockdown when it differs from the last report logged, so the
// line appears once after start and again only when something changed.
void log_lockdown_if_changed(const LockdownReport& report, const std::string& path) {
  // Static because each poll makes a new FetchHelper, and the comparison has to outlast it. There
  // is no lock, so this relies on polls staying on one thread.
  static std::optional<std::tuple<bool, bool, int>> last_logged;
  auto seen = std::make_tuple(report.no_new_privs, report.seccomp, report.landlock_abi);
  if (last_logged == seen) return;
  last_logged = seen;
  json_log(Event::kFetchHelperLockdown, "INFO",
           {{"fetch_helper", path},
            {"no_new_privs", report.no_new_privs},
            {"seccomp", report.seccomp},
            {"landlock", report.landlock_abi > 0},
            {"landlock_abi", report.landlock_abi}});
}

// The helper's failure with every copy of the key taken out, should a helper ever
// echo it: its text reaches the log, last_error and the cache file.
SyncFailure without_key(const SyncFailure& failure, const std::string& api_key) {
  std::string message = failure.what();
  // An empty key would be found at the same position again and again, and the loop below would
  // never end.
  if (api_key.empty()) return failure;
  for (auto at = message.find(api_key); at != std::string::npos; at = message.find(api_key, at)) {
    message.replace(at, api_key.size(), "[REDACTED]");
  }
  return SyncFailure(failure.kind, message);
}

// Whoever receives this owns all three: the process must be reaped and both descriptors closed.
struct SpawnedHelper {
  pid_t pid;
  int to_helper;
  int from_helper;
};

// Starts the helper with two pipes as its standard input and output, an empty
// signal mask, default signal actions and no descriptor of the daemon's but those.
SpawnedHelper spawn_helper(const std::string& path) {
  // In each pair, [0] is the end to read from and [1] the end to write to. O_CLOEXEC keeps the
  // ends out of other programs the daemon may start, where a stray copy could delay end of file.
  int request_pipe[2], reply_pipe[2];
  if (pipe2(request_pipe, O_CLOEXEC) != 0) throw SyncFailure(kHelperFailureKind, "cannot create a pipe: " + std::string(std::strerror(errno)));
  if (pipe2(reply_pipe, O_CLOEXEC) != 0) {
    // Saved first, because close may overwrite errno.
    int error = errno;
    close(request_pipe[0]);
    close(request_pipe[1]);
    throw SyncFailure(kHelperFailureKind, "cannot create a pipe: " + std::string(std::strerror(error)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not carry the close-on-exec flag, so they stay open in the helper
  // while the originals close.
  posix_spawn_file_actions_adddup2(&actions, request_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, reply_pipe[1], STDOUT_FILENO);
  // Closes everything from descriptor 3 up, including any opened without close-on-exec. Standard
  // error is left as inherited.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  // Blocked and ignored signals survive an exec, so without these settings the helper would start
  // with the daemon's.
  posix_spawnattr_setsigmask(&attributes, &signals);
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> variables;
  for (const char* name : kHelperVariables) {
    if (const char* value = std::getenv(name)) variables.push_back(std::string(name) + "=" + value);
  }
  // Filled only once variables is complete, since growing that vector could move the strings these
  // pointers refer to.
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::string program = path;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  int error = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The daemon must drop the helper's ends. While it held the reply pipe's write end, reading
  // would never reach end of file; while it held the request pipe's read end, writing to a dead
  // helper would not fail.
  close(request_pipe[0]);
  close(reply_pipe[1]);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (error != 0) {
    close(request_pipe[1]);
    close(reply_pipe[0]);
    throw SyncFailure(kHelperFailureKind, "cannot start the fetch helper " + path + ": " + std::strerror(error));
  }
  return {pid, request_pipe[1], reply_pipe[0]};
}

}  // namespace

// A configured path wins. Otherwise the helper is looked for in the daemon's own directory, worked
// out once and kept; if the link cannot be read the path is empty and the spawn fails.
std::string fetch_helper_path(const Settings& s) {
  if (s.FETCH_HELPER) return *s.FETCH_HELPER;
  static const std::string beside_daemon = [] {
    std::error_code error;
    std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : (executable.parent_path() / kFetchHelperName).string();
  }();
  return beside_daemon;
}

FetchHelper::FetchHelper(const Settings& s, const WakeEvent& stopping)
    : path_(fetch_helper_path(s)),
      timeout_sec_(s.HTTP_TIMEOUT),
      deadline_sec_(s.POLL_DEADLINE_SEC),
      fine_age_header_(s.FINE_AGE_HEADER),
      stopping_(stopping) {
  // One deadline covers start-up, request, reply and exit. With 30 seconds allowed, a helper that
  // takes 2 to become ready leaves 28 for the rest.
  deadline_ = SteadyClock::now() +
              std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(deadline_sec_));
  // A constructor that throws runs no destructor: the helper is stopped here then.
  try {
    start_and_wait_until_ready();
  } catch (...) {
    stop();
    throw;
  }
}

FetchHelper::~FetchHelper() { stop(); }

void FetchHelper::start_and_wait_until_ready() {
  SpawnedHelper spawned = spawn_helper(path_);
  // Stored before anything below can throw, so that stop finds the process and both pipes.
  pid_ = spawned.pid;
  to_helper_ = spawned.to_helper;
  from_helper_ = spawned.from_helper;
  // A pidfd becomes readable when the process exits, which lets reap_or_throw wait for the exit
  // with poll.
  pid_fd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pid_fd_ < 0) throw SyncFailure(kHelperFailureKind, "cannot watch the fetch helper: " + std::string(std::strerror(errno)));
  read_from_helper(true);
  MessageParse ready = parse_message(received_);
  if (ready.status == MessageParse::kMalformed) throw_malformed(ready.problem);
  if (ready.status == MessageParse::kIncomplete) {
    // Output ended too early. This call names a signal or a non-zero status if there was one; the
    // throw after it covers an exit with status 0.
    reap_or_throw("before it was ready");
    throw SyncFailure(kHelperFailureKind, "fetch helper exited before it was ready");
  }
  log_lockdown_if_changed(read_ready(ready.message), path_);
  // Removes only the ready message; any bytes read along with it stay for read_outcome.
  received_.erase(0, ready.size);
}

// May run more than once. The pid_ check is essential: kill with -1 would signal every process the
// daemon has permission to signal. SIGKILL cannot be caught, so the helper gets no chance to delay
// the waitpid.
void FetchHelper::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  close_fd(pid_fd_);
  close_fd(to_helper_);
  close_fd(from_helper_);
}

HttpsReply FetchHelper::exchange(const std::string& url, const std::string& api_key,
                                 std::optional<double> certificate_epoch) {
  send_to_helper(encode_request({url, api_key, timeout_sec_, certificate_epoch, fine_age_header_}));
  // Gives the helper end of file after the request.
  close_fd(to_helper_);
  read_from_helper(false);
  // The exit status is judged before the output, so a helper that crashes after writing a whole
  // reply still fails the poll.
  reap_or_throw("during the exchange");
  try {
    return read_outcome(received_);
  } catch (const SyncFailure& failure) {
    throw without_key(failure, api_key);
  }
}

// Rounded up so that 0.4 ms left waits 1 ms instead of counting as expired. The lower clamp
// matters because poll takes a negative timeout as no limit; the upper one keeps the value within
// an int.
int FetchHelper::remaining_ms() const {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - SteadyClock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60 * 60 * 1000));
}

// Returns what poll returned: positive when fd has events, 0 at the deadline, negative with errno
// set, which callers check for EINTR. A stop wins even when fd is ready at the same moment.
int FetchHelper::wait_for(pollfd& fd) {
  if (stopping_.is_set()) throw PollAbandoned{};
  pollfd both[2] = {fd, {stopping_.descriptor(), POLLIN, 0}};
  int ready = poll(both, 2, remaining_ms());
  if (ready > 0 && both[1].revents != 0) throw PollAbandoned{};
  fd.revents = both[0].revents;
  return ready;
}

void FetchHelper::throw_deadline() {
  // The destructor kills the helper: the caller unwinds through it.
  throw SyncFailure(FailureKind::kTimeout, "poll deadline of " + seconds_text(deadline_sec_) +
                                   " seconds passed; the fetch helper was stopped");
}

// With whole_message it returns once received_ starts with a complete or malformed message;
// without it, it reads until the output ends. Neither case reports an early end: callers find that
// by parsing received_.
void FetchHelper::read_from_helper(bool whole_message) {
  char chunk[kReadChunkBytes];
  while (!(whole_message && parse_message(received_).status != MessageParse::kIncomplete)) {
    pollfd readable{from_helper_, POLLIN, 0};
    int ready = wait_for(readable);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) throw_deadline();
    ssize_t got = read(from_helper_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;  // the helper closed its output
    received_.append(chunk, static_cast<std::size_t>(got));
    // Checked after each chunk, so received_ exceeds the limit by at most one chunk before the
    // poll fails.
    if (received_.size() > kMaxHelperOutputBytes) {
      throw SyncFailure(kHelperFailureKind,
                        "fetch helper sent more than " + std::to_string(kMaxHelperOutputBytes) + " bytes");
    }
  }
}

void FetchHelper::send_to_helper(const std::string& bytes) {
  // Non-blocking, so that a helper that stops reading cannot hold the poll past its deadline.
  fcntl(to_helper_, F_SETFL, fcntl(to_helper_, F_GETFL) | O_NONBLOCK);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t wrote = write(to_helper_, bytes.data() + sent, bytes.size() - sent);
    // A pipe may take only part of the bytes; sent marks where the next write resumes.
    if (wrote > 0) {
      sent += static_cast<std::size_t>(wrote);
      continue;
    }
    if (errno == EINTR) continue;
    // EAGAIN only means the pipe is full. Other errors, such as EPIPE from a helper that closed
    // its input, end the poll, preferably with the helper's exit status as the reason.
    if (errno != EAGAIN) {
      reap_or_throw("before it read the request");
      throw SyncFailure(kHelperFailureKind, "fetch helper stopped reading the request");
    }
    pollfd writable{to_helper_, POLLOUT, 0};
    // A negative result, as from an interrupted wait, just goes round to try the write again.
    if (wait_for(writable) == 0) throw_deadline();
  }
}

// Waits through wait_for, not in a blocking waitpid, so a helper that closes its output but keeps
// running still meets the deadline. Returns normally after exit status 0.
void FetchHelper::reap_or_throw(const char* describe) {
  pollfd exited{pid_fd_, POLLIN, 0};
  int ready = 0;
  do {
    ready = wait_for(exited);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) throw_deadline();
  int status = 0;
  if (waitpid(pid_, &status, 0) != pid_) return;
  // The process is reaped and its number may be reused, so stop must no longer signal it.
  pid_ = -1;
  if (WIFSIGNALED(status)) {
    int signal_number = WTERMSIG(status);
    // Gives the name without its prefix, or null for an unknown number. Signal 9 during the
    // exchange reads "fetch helper killed by signal 9 (SIGKILL) during the exchange".
    const char* name = sigabbrev_np(signal_number);
    throw SyncFailure(kHelperFailureKind, "fetch helper killed by signal " + std::to_string(signal_number) + " (SIG" +
                                              (name != nullptr ? name : "?") + ") " + describe);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    throw SyncFailure(kHelperFailureKind,
                      "fetch helper exited with status " + std::to_string(WEXITSTATUS(status)) + " " + describe);
  }
}

}  // namespace pelkd
