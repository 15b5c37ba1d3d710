// pelkd-fetch: the daemon's fetch helper. The daemon starts it for each poll with
// two pipes as its standard input and output. It reads the CA bundle, locks
// itself down, says so (the ready message), reads one request (URL, key, time
// limit), makes the exchange and writes its outcome as one message, then exits.
// It never sees the daemon's cache or usage files.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pelkd/core/sync_failure.hpp"
#include "pelkd/sync/fetch_frame.hpp"
#include "pelkd/sync/https_client.hpp"
#include "pelkd/sync/lockdown.hpp"

namespace pelkd {
namespace {

constexpr int kExitNoRequest = 3;
constexpr int kExitCannotWrite = 4;
constexpr int kExitKeepsPrivileges = 5;

bool write_all(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t wrote = write(STDOUT_FILENO, bytes.data() + sent, bytes.size() - sent);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    sent += static_cast<std::size_t>(wrote);
  }
  return true;
}

// The request, or nothing when the input ends or breaks the rules first.
std::optional<FetchRequest> read_request_message() {
  std::string received;
  char chunk[4096];
  while (true) {
    MessageParse parse = parse_message(received);
    if (parse.status == MessageParse::kMalformed) return std::nullopt;
    if (parse.status == MessageParse::kComplete) {
      try {
        return read_request(parse.message);
      } catch (const std::invalid_argument&) {
        return std::nullopt;
      }
    }
    ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    received.append(chunk, static_cast<std::size_t>(got));
  }
}

std::string exchange(const FetchRequest& request, const TrustStore& trust) {
  try {
    return encode_reply(https_get(request.url, request.api_key, request.timeout_sec, trust, request.certificate_epoch,
                                  request.fine_age_header));
  } catch (const SyncFailure& failure) {
    return encode_failure(failure.kind, failure.what());
  } catch (const std::exception& failure) {
    return encode_failure(FailureKind::kRequestError, failure.what());
  }
}

int run() {
  // Read with the daemon's rights: the CA bundle may sit in a folder only its user reads.
  TrustStore trust = load_trust_store();
  if (!drop_privileges()) return kExitKeepsPrivileges;
  // A helper never outlives its daemon: a daemon killed mid-poll takes it along. (A
  // daemon gone before this line closed the request pipe: the read below ends.)
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::vector<std::string> readable = name_resolution_paths();
  readable.push_back(trust.bundle_path);  // read by path only when it could not be read above
  if (!trust.directory.empty()) readable.push_back(trust.directory);
  if (!write_all(encode_ready(lock_down(readable)))) return kExitCannotWrite;
  std::optional<FetchRequest> request = read_request_message();
  if (!request) return kExitNoRequest;
  return write_all(exchange(*request, trust)) ? 0 : kExitCannotWrite;
}

}  // namespace
}  // namespace pelkd

// _exit: nothing is left to clean up, and the exit handlers of the libraries (and
// of a sanitizer runtime) would make calls the lockdown refuses.
int main() { _exit(pelkd::run()); }
