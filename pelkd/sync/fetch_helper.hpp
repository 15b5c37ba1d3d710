// The daemon's side of the fetch helper: the upstream exchange runs in a small
// process of its own (pelkd-fetch), started for each poll, so that TLS and the
// parser of the upstream's reply never share an address space with the served
// state, and the serving process links no HTTPS library. The key and the request
// go over a pipe, never in argv or the environment; the reply comes back framed
// (fetch_frame.hpp) and is read as hostile input. The whole poll has one deadline
// (PELK_POLL_DEADLINE_SEC), at which the helper is killed. Refresher thread only.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <string>

#include "pelkd/core/settings.hpp"
#include "pelkd/core/wake_event.hpp"
#include "pelkd/sync/https_reply.hpp"

namespace pelkd {

// The helper's file name beside the daemon's executable.
inline constexpr const char* kFetchHelperName = "pelkd-fetch";

// PELK_FETCH_HELPER when set, else pelkd-fetch in the folder of the running executable.
std::string fetch_helper_path(const Settings& s);

// Thrown out of a poll when the daemon stops: the poll ends, and records nothing.
// Not a std::exception, so that no failure path of the poll takes it for a failure.
struct PollAbandoned {};

class FetchHelper {
 public:
  // Starts the helper and waits until it reports its lockdown, which is logged
  // when it differs from the last report logged. Throws SyncFailure, and
  // PollAbandoned at any wait once stopping is set.
  FetchHelper(const Settings& s, const WakeEvent& stopping);
  // Kills a helper that is still running and reaps it.
  ~FetchHelper();
  FetchHelper(const FetchHelper&) = delete;
  FetchHelper& operator=(const FetchHelper&) = delete;

  // Sends the request and reads the outcome; throws SyncFailure for every failure:
  // the upstream's as the helper reports it, and the helper's own. The certificates
  // are checked at certificate_epoch, or without a time (see https_get).
  HttpsReply exchange(const std::string& url, const std::string& api_key, std::optional<double> certificate_epoch);

 private:
  void start_and_wait_until_ready();
  // Kills a helper that is still running, reaps it and closes the pipes.
  void stop();
  // Reads until the bytes received hold a whole message, or to the end of the
  // helper's output when whole_message is false; throws at the deadline or past
  // the size bound.
  void read_from_helper(bool whole_message);
  void send_to_helper(const std::string& bytes);
  // Waits for the helper's exit until the deadline; throws SyncFailure when it
  // ended abnormally (describe: what it had done by then).
  void reap_or_throw(const char* describe);
  [[noreturn]] void throw_deadline();
  int remaining_ms() const;
  // poll() on fd and on stopping_ together until fd is ready, or the deadline
  // passes (0); throws PollAbandoned once stopping_ is set.
  int wait_for(pollfd& fd);

  std::string path_;
  double timeout_sec_;     // PELK_HTTP_TIMEOUT
  double deadline_sec_;    // PELK_POLL_DEADLINE_SEC
  std::string fine_age_header_;  // PELK_FINE_AGE_HEADER
  std::chrono::steady_clock::time_point deadline_;  // the poll's end, counted from the helper's start
  pid_t pid_ = -1;
  int pid_fd_ = -1;        // readable once the helper has exited
  int to_helper_ = -1;     // its standard input
  int from_helper_ = -1;   // its standard output
  std::string received_;   // bytes from the helper, at most one ready and one outcome message
  const WakeEvent& stopping_;
};

}  // namespace pelkd
