// pelkd entry point: reads the command line and the settings; to serve, it binds
// the listener before anything with effects, has the daemon restore the two files
// and start its threads, logs "daemon_start", tells the service manager it is
// ready and serves HTTP until a stop signal has been handled and every thread joined.
#include <malloc.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/command_line.hpp"
#include "pelkd/daemon.hpp"
#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/endpoints.hpp"
#include "pelkd/core/files.hpp"
#include "pelkd/core/json_text.hpp"
#include "pelkd/core/log.hpp"
#include "pelkd/core/processors.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/core/settings_check.hpp"
#include "pelkd/core/state_lock.hpp"
#include "pelkd/readiness.hpp"
#include "pelkd/service/connection_limit.hpp"
#include "pelkd/service/http_server.hpp"
#include "pelkd/service/status_report.hpp"

namespace pelkd {
namespace {

void write_daemon_start() {
  const Settings& s = settings();
  json_log(Event::kDaemonStart, "INFO",
           {{"bind_host", s.BIND_HOST},
            {"bind_port", s.BIND_PORT},
            {"config_source", s.CONFIG_FILE},
            {"config_present", s.config_present()},
            {"api_key_present", s.API_KEY_PRESENT},
            {"source_authority", kSourceAuthority},
            {"local_role", kLocalRole}});
}

// Writes each problem on stderr; true when there was none.
bool report_problems(const std::vector<std::string>& problems, const char* refusal) {
  for (const std::string& problem : problems) std::cerr << "pelkd: " << refusal << problem << "\n";
  std::cerr.flush();
  return problems.empty();
}

// Installs the settings record; false after writing every problem on stderr.
bool read_settings(const char* refusal) {
  try {
    settings() = load_settings_from_environment();
    return true;
  } catch (const SettingsError& e) {
    return report_problems(e.problems, refusal);
  }
}

int check_config() {
  if (!read_settings("")) return kExitBadSettings;
  const Settings& s = settings();
  if (!report_problems(host_problems(s, SettingsCheck::kFull), "")) return kExitBadSettings;
  for (const SettingsWarning& w : settings_warnings(s)) {
    std::cerr << "pelkd: warning: " << w.setting << ": " << w.warning << "\n";
  }
  std::cerr.flush();
  std::cout << "pelkd: settings are valid (configuration file " << s.CONFIG_FILE << ", "
            << (s.config_present() ? "present" : "not loaded") << "; listener " << s.BIND_HOST << ":" << s.BIND_PORT
            << ")" << std::endl;
  return kExitOk;
}

int list_settings(SettingsListing listing) {
  if (listing == SettingsListing::kEffective) {
    if (!read_settings("")) return kExitBadSettings;
    for (const auto& [name, value] : effective_settings(settings())) std::cout << name << "=" << value << "\n";
  } else {
    for (const SettingName& setting : known_settings()) {
      std::cout << setting.name << (listing == SettingsListing::kDescribe ? "\t" : "=")
                << setting.default_text.value_or("");
      if (listing == SettingsListing::kDescribe) std::cout << "\t" << setting.range << "\t" << setting.meaning;
      std::cout << "\n";
    }
  }
  std::cout.flush();
  return kExitOk;
}

int print_version() {
  Settings defaults = load_settings([](const std::string&) { return std::nullopt; });
  std::cout << "pelkd " << defaults.DAEMON_VERSION << "\ncontract " << defaults.CONTRACT_VERSION << std::endl;
  return kExitOk;
}

// The daemon's URL: the one given, else the configured listener. Absent after
// writing why on stderr.
std::optional<std::string> daemon_url(const std::optional<std::string>& given_url) {
  if (given_url) return given_url;
  if (!read_settings("")) return std::nullopt;
  const Settings& s = settings();
  std::string host = s.BIND_HOST == "0.0.0.0" || s.BIND_HOST.empty() ? "127.0.0.1"
                     : s.BIND_HOST == "::"                           ? "[::1]"
                     : s.BIND_HOST.find(':') != std::string::npos    ? "[" + s.BIND_HOST + "]"
                                                                     : s.BIND_HOST;
  return "http://" + host + ":" + std::to_string(s.BIND_PORT);
}

const char* option_name(const CommandLine& command) {
  return command.action == Action::kStatus ? "--status" : "--wait-safe";
}

// The daemon's address for --status and --wait-safe; absent after writing why on stderr.
std::optional<LoopbackUrl> daemon_target(const CommandLine& command, std::string& url) {
  auto chosen = daemon_url(command.status_url);
  if (!chosen) return std::nullopt;
  url = *chosen;
  std::string why;
  auto target = parse_loopback_url(url, why);
  if (!target) {
    std::cerr << "pelkd: " << option_name(command) << ": " << why << "\n";
    // `--wait-safe 5` reads 5 as the URL: the timeout is written with '='.
    if (command.action == Action::kWaitSafe && command.status_url) {
      std::cerr << "pelkd: --wait-safe: give a timeout as --wait-safe=SECONDS, a daemon as http://HOST:PORT\n";
    }
    std::cerr.flush();
  }
  return target;
}

// What to do when no daemon answers at url.
std::string no_daemon_hint(const std::string& url) {
  return "no daemon answers at " + url +
         ": start it (systemctl start pelkd, or ./scripts/run in a source tree), or give the URL of the one "
         "that runs (pelkd --status http://127.0.0.1:PORT)";
}

struct DaemonAnswer {
  ScrapedVerdict verdict;
  Json health;
};

// Reads /health and /metrics, neither of which changes the daemon; throws what went wrong.
DaemonAnswer ask_daemon(const LoopbackUrl& target, double timeout_sec) {
  // Bounded like the files: a hostile listener at the URL must not crash the command.
  Json health = parse_json_document(http_get_body(target, std::string(endpoint_path(Endpoint::kHealth)), timeout_sec), kFileJsonLimits);
  ScrapedVerdict verdict = verdict_from_metrics(http_get_body(target, std::string(endpoint_path(Endpoint::kMetrics)), timeout_sec));
  return {verdict, health};
}

int print_status(const CommandLine& command) {
  std::string url;
  auto target = daemon_target(command, url);
  if (!target) return kExitBadSettings;
  DaemonAnswer answer;
  try {
    constexpr double kTimeoutSec = 5.0;
    answer = ask_daemon(*target, kTimeoutSec);
  } catch (const std::exception& e) {
    std::cerr << "pelkd: --status: " << e.what() << "\npelkd: --status: " << no_daemon_hint(url) << std::endl;
    return kExitNoDaemon;
  }
  if (command.json) {
    std::cout << status_document(url, answer.verdict, answer.health).dump() << std::endl;
  } else {
    std::cout << status_summary(url, answer.verdict, answer.health) << std::flush;
  }
  return answer.verdict.safe_to_consume ? kExitOk : kExitNotSafe;
}

// Asks every half second until the daemon says safe or the time is up; the
// last answer (or its absence) sets the status.
int wait_safe(const CommandLine& command) {
  std::string url;
  auto target = daemon_target(command, url);
  if (!target) return kExitBadSettings;
  constexpr double kPollSec = 0.5;
  const double deadline_mono = mono_now() + command.wait_safe_sec;
  while (true) {
    double left_sec = deadline_mono - mono_now();
    std::string last;
    int status = kExitNoDaemon;
    try {
      DaemonAnswer answer = ask_daemon(*target, std::clamp(left_sec, 0.1, 5.0));
      const ScrapedVerdict& verdict = answer.verdict;
      bool within_limit = !command.max_uncertainty_ms ||
                          (verdict.uncertainty_ms && *verdict.uncertainty_ms <= *command.max_uncertainty_ms);
      if (verdict.safe_to_consume && within_limit) return kExitOk;
      status = kExitNotSafe;
      last = verdict.safe_to_consume
                 ? "above the limit (uncertainty " + format_double(verdict.uncertainty_ms.value_or(0.0)) + " ms)"
                 : "not safe to consume (contract " + verdict.contract_mode + ", " + verdict.reason + ")";
    } catch (const std::exception& e) {
      last = e.what();
    }
    left_sec = deadline_mono - mono_now();
    if (left_sec <= 0) {
      std::cerr << "pelkd: --wait-safe: still " << last << " after " << command.wait_safe_sec << " s\n"
                << "pelkd: --wait-safe: "
                << (status == kExitNoDaemon ? no_daemon_hint(url)
                                            : "see why with pelkd --status " + url + " and the log (journalctl -u pelkd)")
                << std::endl;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(kPollSec, left_sec)));
  }
}

ServerLimits listener_limits() {
  const Settings& s = settings();
  ServerLimits limits;
  limits.io_threads = io_thread_count_here(s.IO_THREADS);
  limits.max_connections = static_cast<std::size_t>(s.MAX_CONNECTIONS);
  limits.idle_timeout_sec = s.KEEPALIVE_TIMEOUT_SEC;
  limits.head_timeout_sec = s.REQUEST_HEAD_TIMEOUT_SEC;
  limits.body_timeout_sec = s.REQUEST_BODY_TIMEOUT_SEC;
  limits.body_min_bytes_per_sec = s.REQUEST_BODY_MIN_BYTES_PER_SEC;
  return limits;
}

// Binds and listens; false after writing why on stderr.
bool listen(Daemon& daemon) {
  const Settings& s = settings();
  try {
    daemon.listen(s.BIND_HOST, static_cast<unsigned short>(s.BIND_PORT));
    return true;
  } catch (const std::exception& e) {
    std::cerr << "pelkd: cannot listen on " << s.BIND_HOST << ":" << s.BIND_PORT << ": " << e.what()
              << "\npelkd: another daemon may hold the port (pelkd --status tells); stop it, or choose another "
                 "PELK_BIND_PORT or PELK_BIND_HOST"
              << std::endl;
    return false;
  }
}

int run_daemon() {
  // One malloc arena for all threads, set before any starts: the io threads
  // allocate nothing per request once warm, and every further arena would keep
  // free memory of its own.
  mallopt(M_ARENA_MAX, 1);
  if (!read_settings("refusing to start: ")) return kExitBadSettings;
  if (!report_problems(host_problems(settings(), SettingsCheck::kStart), "refusing to start: ")) {
    return kExitBadSettings;
  }
  // Held in the settings record from here on; the fetch helper gets it over a pipe.
  forget_api_key_in_environment();
  {
    StateLock hold;
    _state = initial_state();
  }
  raise_descriptor_limit();
  Daemon daemon(listener_limits());
  // A second instance on a taken port stops here, before any upstream request or file write.
  if (!listen(daemon)) return kExitCannotServe;

  // One daemon per state: a second one on any of these files stops here, before it changes one.
  const Settings& s = settings();
  if (auto in_use = lock_state({s.CACHE_FILE, sequence_mark_path(), s.USAGE_FILE, s.SEGMENT_PATH})) {
    std::cerr << "pelkd: refusing to start: " << describe(*in_use) << std::endl;
    return kExitStateInUse;
  }
  // A closed standard output or peer must cost a line, never the process.
  signal(SIGPIPE, SIG_IGN);
  // A killed process may have left temporary files behind; no other process writes them.
  remove_temporary_leftovers(s.CACHE_FILE);
  remove_temporary_leftovers(s.USAGE_FILE);
  daemon.start();
  write_daemon_start();
  for (const SettingsWarning& w : settings_warnings(settings())) {
    json_log(Event::kSettingsWarning, "WARN", {{"setting", w.setting}, {"warning", w.warning}});
  }
  notify_service_manager("READY=1");
  daemon.serve();
  return kExitOk;
}

int run(const CommandLine& command) {
  switch (command.action) {
    case Action::kRun: return run_daemon();
    case Action::kHelp: std::cout << usage_text() << std::flush; return kExitOk;
    case Action::kVersion: return print_version();
    case Action::kCheckConfig: return check_config();
    case Action::kListSettings: return list_settings(command.listing);
    case Action::kStatus: return print_status(command);
    case Action::kWaitSafe: return wait_safe(command);
    case Action::kUsageError: break;
  }
  std::cerr << "pelkd: " << command.error << "\n\n" << usage_text() << std::flush;
  return kExitBadSettings;
}

}  // namespace
}  // namespace pelkd

int main(int argc, char** argv) {
  return pelkd::run(pelkd::parse_command_line(std::vector<std::string>(argv + 1, argv + argc)));
}
