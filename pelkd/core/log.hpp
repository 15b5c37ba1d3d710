// The structured log: one redacted JSON line per event on standard output.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pelkd/core/json.hpp"
#include "pelkd/core/log_events.hpp"

namespace pelkd {

// The two fields every event carries besides its own.
inline constexpr const char* kSourceAuthority = "pelk_api_core";
inline constexpr const char* kLocalRole = "contract_enforcement_layer";
inline constexpr const char* kServiceName = "pelkd-rc5-oskel-witness";

using LogFields = std::vector<std::pair<std::string, Json>>;

// A line formed where it may not be written (under the state lock), written later.
struct LogEvent {
  Event event;
  std::string level;
  LogFields fields;
};

// Builds and writes one line; never fails towards the caller and writes nothing
// when STRUCTURED_LOGS is false. Safe from any thread, with or without _lock.
// The events that repeat while a condition lasts (a failing or skipped poll) are
// rate-limited per kind (event, reason, error type, HTTP status): see
// RepeatLimiter; the next line written carries "repeated", the count left out, and
// a good sync ("api_sync_success") ends the runs, with "repeats_left_out" for
// those not yet reported.
// When standard output is the journal's stream (JOURNAL_STREAM), every line starts
// with its syslog priority, "<4>" for WARN, "<6>" for INFO, "<3>" for ERROR.
void json_log(Event event, std::string_view level, const LogFields& fields);

void json_log(const LogEvent& line);

// The line json_log would write, with its line feed; empty when STRUCTURED_LOGS is false.
std::string log_line(Event event, std::string_view level, const LogFields& fields);

// The line of an event written for every request, whose members are known in
// advance: the line json_log would write is formed once with a place for each
// value that changes (sorted, redacted and escaped as always), and a line is then
// its fixed pieces with the values' texts copied in. Formed again when the
// daemon's version texts change. One thread uses a form at a time.
class LogLineForm {
 public:
  // slots: the names of the values line() is given, in that order; fixed: the
  // members every line has alike. A slot named like a secret is shown redacted;
  // one named like the key's presence flag throws std::invalid_argument (give the
  // flag as a fixed member).
  LogLineForm(Event event, std::string_view level, std::vector<std::string_view> slots, LogFields fixed);
  // Appends the line with its line feed (nothing when STRUCTURED_LOGS is false), from
  // one value text per slot, each already in the reply form (a copy of a reply's member).
  void append_line(std::string& out, std::initializer_list<std::string_view> values);

 private:
  void form();
  struct Piece {
    std::string text;
    std::size_t slot;  // the slot whose value follows text; the timestamp's is slots_.size()
  };
  Event event_;
  std::string level_;
  std::vector<std::string_view> slots_;
  LogFields fixed_;
  // The envelope's texts the pieces were formed with.
  std::string daemon_version_, contract_version_;
  bool formed_ = false;
  std::vector<Piece> pieces_;
  std::size_t pieces_bytes_ = 0;
};

// A place in the output, so that lines built later still come out in the order the
// places were taken: the contract takes its place under the state lock, so its
// lines come out one contract after another in sequence order. Lines of consecutive places that are ready together
// share one write. A ticket destroyed without write() gives up its place, so a
// failed request never holds the others back.
class LogTicket {
 public:
  static LogTicket take();
  LogTicket(LogTicket&& other) noexcept;
  LogTicket& operator=(LogTicket&&) = delete;
  LogTicket(const LogTicket&) = delete;
  ~LogTicket();
  // Whole lines, each with its line feed; empty gives the place up. Called once.
  void write(std::string_view lines);

 private:
  explicit LogTicket(std::uint64_t number) : number_(number) {}
  std::uint64_t number_;
  bool pending_ = true;
};

// While one lives, the lines the calling thread gives its places wait for run_later
// to run their write: an io thread runs it after the work at hand, so that one
// write (and one hold of the output lock) takes the lines of all the requests it
// served meanwhile (a write per request was a tenth of a contract's cost). A line
// the thread writes at once (json_log) takes its waiting lines first; lines of
// other threads are written at once, with whatever was handed over before them.
// Ending it writes what waits.
class DeferredLogWrites {
 public:
  explicit DeferredLogWrites(std::function<void(std::function<void()>)> run_later);
  ~DeferredLogWrites();
  DeferredLogWrites(const DeferredLogWrites&) = delete;
  DeferredLogWrites& operator=(const DeferredLogWrites&) = delete;
};

// Tests capture lines here instead of standard output; an empty function restores
// it. Either way the repeats counted so far are forgotten.
void set_log_sink(std::function<void(const std::string& line)> sink);

}  // namespace pelkd
