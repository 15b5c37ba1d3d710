#include "pelkd/core/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/json_text.hpp"
#include "pelkd/core/repeat_limiter.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/core/timestamps.hpp"

namespace pelkd {
namespace {

// Guards the lines waiting for their write, the writer's turn and the ticket order.
std::mutex& output_lock() {
  static std::mutex lock;
  return lock;
}

// Where lines go instead of standard output (tests); changed only while no thread writes.
std::function<void(const std::string&)>& sink() {
  static std::function<void(const std::string&)> current;
  return current;
}

char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether name, read without regard to case, contains word (written in lower case).
bool contains_folded(std::string_view name, std::string_view word) {
  auto same = [](char from_name, char from_word) { return fold_ascii(from_name) == from_word; };
  return std::search(name.begin(), name.end(), word.begin(), word.end(), same) != name.end();
}

bool is_secret_name(std::string_view name) {
  for (std::string_view word : {"key", "secret", "token", "password"}) {
    if (contains_folded(name, word)) return true;
  }
  return false;
}

void write_whole(const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed or failing stdout drops the line silently
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Bytes of whole lines gathered for one write, at least (one longer line is written whole).
constexpr std::size_t kLargestLogWriteBytes = 65536;
// Lines waiting beyond this hold the threads that add more until the writer catches
// up: a stdout that stops taking lines stops the daemon's logging threads, as a
// write under the lock would, rather than growing the waiting lines without end.
constexpr std::size_t kLargestWaitingLogBytes = 1 << 20;

// Group commit: a thread with lines to log adds them to the waiting ones; when no
// thread is writing, it becomes the writer and writes, without the lock, until
// none wait. A thread never waits on another's write (under load that wait, and
// the wake after it, cost more than the write itself), and lines still come out
// whole and in the order they were added. Guarded by output_lock().
struct LogOutput {
  std::deque<std::string> waiting;  // whole lines, in writes of bounded size
  // A written batch's buffer, emptied, kept for the next: lines are copied in
  // without an allocation per line or per batch.
  std::string spare;
  std::size_t waiting_bytes = 0;
  bool writing = false;
  std::condition_variable caught_up;  // a write finished
};

LogOutput& log_output() {
  static LogOutput output;
  return output;
}

// Adds whole lines behind the waiting ones. Called with output_lock() held; waits
// (releasing it) while too much already waits.
void add_waiting(std::unique_lock<std::mutex>& hold, std::string_view lines) {
  LogOutput& out = log_output();
  out.caught_up.wait(hold, [&] { return !out.writing || out.waiting_bytes < kLargestWaitingLogBytes; });
  out.waiting_bytes += lines.size();
  if (out.waiting.empty() || out.waiting.back().size() + lines.size() > kLargestLogWriteBytes) {
    out.waiting.push_back(std::move(out.spare));
    out.spare.clear();
  }
  out.waiting.back() += lines;
}

// Writes the waiting lines unless another thread already does. Called with
// output_lock() held, returns with it held.
void write_waiting(std::unique_lock<std::mutex>& hold) {
  LogOutput& out = log_output();
  if (out.writing) return;  // that writer takes these lines too
  out.writing = true;
  while (!out.waiting.empty()) {
    std::string lines = std::move(out.waiting.front());
    out.waiting.pop_front();
    out.waiting_bytes -= lines.size();
    hold.unlock();
    try {
      if (sink()) {
        sink()(lines);
      } else {
        write_whole(lines);
      }
    } catch (...) {
      // Lines that cannot be written are dropped without a report.
    }
    hold.lock();
    if (lines.capacity() <= kLargestLogWriteBytes * 2) {
      lines.clear();
      out.spare = std::move(lines);
    }
    out.caught_up.notify_all();
  }
  out.writing = false;
  out.caught_up.notify_all();
}

// The places handed out and the ones written, with the lines
// that are ready ahead of their turn (guarded by output_lock()).
std::atomic<std::uint64_t> tickets_taken{0};
std::uint64_t next_ticket_to_write = 0;

// Lines ready ahead of their turn. A place close to the next one to write (two io
// threads finishing in the other order) has a slot of its own, whose buffer is kept
// for the places after it; a place further on (a contract waiting for its mark
// while others are served) waits in a map.
constexpr std::uint64_t kNearPlaces = 64;
class EarlyLines {
 public:
  void keep(std::uint64_t place, std::string_view lines) {
    if (place - next_ticket_to_write < kNearPlaces) {
      Slot& slot = near_[place % kNearPlaces];
      slot.lines.assign(lines);
      slot.filled = true;
    } else {
      far_.emplace(place, lines);
    }
  }
  // The lines kept for the next place to write, if they are ready: valid until the next call.
  const std::string* next() {
    std::uint64_t place = next_ticket_to_write;
    if (Slot& slot = near_[place % kNearPlaces]; slot.filled) {
      // Places in the slots lie in [next, next + kNearPlaces): this slot is the next place's.
      slot.filled = false;
      return &slot.lines;
    }
    if (far_.empty() || far_.begin()->first != place) return nullptr;
    taken_far_ = std::move(far_.begin()->second);
    far_.erase(far_.begin());
    return &taken_far_;
  }

 private:
  struct Slot {
    std::string lines;
    bool filled = false;
  };
  Slot near_[kNearPlaces];
  std::map<std::uint64_t, std::string> far_;
  std::string taken_far_;
};

EarlyLines& early_lines() {
  static EarlyLines lines;
  return lines;
}

// Adds the next place's lines behind the waiting ones, then moves the turn on, also
// when they cannot be added (they are dropped): no later place waits for it for ever.
void add_next_place(std::unique_lock<std::mutex>& hold, std::string_view lines) {
  try {
    if (!lines.empty()) add_waiting(hold, lines);
  } catch (...) {
  }
  ++next_ticket_to_write;
}

// Puts a finished place's lines in the output: behind the waiting lines when it is
// the next place, followed by the places that waited for it; else kept for its
// turn. Called with output_lock() held. add_waiting may release it (waiting for
// room), so the next place moves on only once a place's lines are added: a later
// place finished meanwhile is kept for its turn instead of overtaking, and a place
// kept meanwhile has another slot than the one being read.
void place_lines(std::unique_lock<std::mutex>& hold, std::uint64_t place, std::string_view lines) {
  EarlyLines& early = early_lines();
  if (place != next_ticket_to_write) {
    early.keep(place, lines);
    return;
  }
  add_next_place(hold, lines);
  while (const std::string* waited = early.next()) add_next_place(hold, *waited);
}

// The calling thread's way to run the write of its lines later, if it has one
// (see DeferredLogWrites), and whether that write is already due to run.
thread_local std::function<void(std::function<void()>)> deferred_write_runner;
thread_local bool deferred_write_due = false;

// The places such a thread finished since its last write, handed over with that
// write under one hold of the output lock, not one hold per contract: their lines
// one after another, and each place with the end of its lines.
struct HeldPlaces {
  std::string lines;
  std::vector<std::pair<std::uint64_t, std::size_t>> ends;
};
thread_local HeldPlaces held_places;

// Hands the calling thread's held places over in the order they were finished.
// Called with output_lock() held.
void hand_over_held_places(std::unique_lock<std::mutex>& hold) {
  HeldPlaces& held = held_places;
  struct Emptied {
    HeldPlaces& held;
    ~Emptied() {
      held.lines.clear();
      held.ends.clear();
    }
  } emptied{held};
  std::size_t start = 0;
  for (const auto& [place, end] : held.ends) {
    place_lines(hold, place, std::string_view(held.lines).substr(start, end - start));
    start = end;
  }
}

void write_waiting_now() {
  std::unique_lock<std::mutex> hold(output_lock());
  hand_over_held_places(hold);
  write_waiting(hold);
}

// Has this thread's runner hand over and write its lines after its work at hand.
void defer_write() {
  if (deferred_write_due) return;
  try {
    deferred_write_runner([] {
      deferred_write_due = false;
      write_waiting_now();
    });
    deferred_write_due = true;
  } catch (...) {
    write_waiting_now();  // a runner that cannot take the write: write at once
  }
}

// Whether standard output is the journal's stream: JOURNAL_STREAM names its
// device and inode. Decided once; the service manager sets it before the start.
bool stdout_is_journal() {
  static const bool is_journal = [] {
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat out {};
    if (stream == nullptr || ::fstat(STDOUT_FILENO, &out) != 0) return false;
    unsigned long long device = 0, inode = 0;
    return std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 && device == out.st_dev && inode == out.st_ino;
  }();
  return is_journal;
}

// The syslog priority of a level, as the journal reads it from a "<N>" prefix.
char priority_digit(std::string_view level) {
  if (level == "ERROR") return '3';
  if (level == "WARN") return '4';
  return '6';  // INFO
}

// The events that repeat while a condition lasts, and the fields that tell one
// kind of repeat from another.
constexpr Event kRateLimitedEvents[] = {Event::kApiSyncFailure, Event::kApiSyncSkippedMissingKey,
                                        Event::kApiSyncSkippedQuotaExhausted};
constexpr std::string_view kRepeatKindFields[] = {"reason", "error_type", "http_status"};

RepeatLimiter& repeat_limiter() {
  static RepeatLimiter limiter;
  return limiter;
}

// A good sync ends the runs of failures: the next failure is news.
constexpr Event kRunEndingEvent = Event::kApiSyncSuccess;

// Absent when the line is a repeat to leave out; else how many were left out before
// it (for a good sync: the failures left out and not yet reported).
std::optional<long long> admit_line(Event event, const LogFields& fields) {
  if (event == kRunEndingEvent) return repeat_limiter().forget();
  if (std::find(std::begin(kRateLimitedEvents), std::end(kRateLimitedEvents), event) == std::end(kRateLimitedEvents)) {
    return 0;
  }
  std::string kind(event_text(event));
  for (const auto& [name, value] : fields) {
    if (std::find(std::begin(kRepeatKindFields), std::end(kRepeatKindFields), name) != std::end(kRepeatKindFields)) {
      kind += '|';
      kind += value.dump();
    }
  }
  return repeat_limiter().admit(kind, mono_now());
}

// One member of a log line: a text value, a value of the event's fields, or a
// value's text in the reply form already.
struct LineMember {
  std::string_view name;
  std::string_view text;
  const Json* value = nullptr;  // when set, the member's value instead of text
  bool text_is_value = false;   // text is written as it is
};

constexpr std::string_view kKeyPresent = "api_key_present";

bool is_key_present_name(std::string_view name) {
  return name.size() == kKeyPresent.size() && contains_folded(name, kKeyPresent);
}

// The member for one field of an event: secrets are shown redacted (the key's
// presence flag as its truth, whatever the field's JSON type).
LineMember field_member(std::string_view name, const Json& value) {
  static const Json kTrue = true, kFalse = false;
  if (!is_secret_name(name)) return {name, {}, &value};
  if (is_key_present_name(name)) return {name, {}, is_falsy(value) ? &kFalse : &kTrue};
  return {name, "[REDACTED]"};
}

// The timestamp member's value, quoted, written at out (room for kIsoTextBytes + 2).
std::string_view quoted_timestamp(char* out) {
  out[0] = '"';
  char* end = write_iso_from_wall_us(out + 1, wall_now_us(), "+00:00");
  *end++ = '"';
  return std::string_view(out, static_cast<std::size_t>(end - out));
}

// The line json_log writes, without its line feed, appended to line: the daemon's
// own members and the event's fields in the reply form, sorted by name; a field
// named like an earlier member replaces it. Written straight into the line, with
// nothing allocated beyond its growth for the usual few fields. to_member gives a
// field's member; timestamp is the timestamp's value in the reply form.
template <typename Fields, typename ToMember>
void append_log_line(std::string& line, std::string_view event, std::string_view level, const Fields& fields,
                     const ToMember& to_member, std::string_view timestamp) {
  const Settings& s = settings();
  const LineMember own[] = {{"timestamp", timestamp, nullptr, true},
                            {"level", level.empty() ? std::string_view("INFO") : level},
                            {"event", event},
                            {"service", kServiceName},
                            {"daemon_version", s.DAEMON_VERSION},
                            {"contract_version", s.CONTRACT_VERSION}};
  boost::container::small_vector<LineMember, 24> members(std::begin(own), std::end(own));
  for (const auto& field : fields) {
    LineMember member = to_member(field);
    auto same =
        std::find_if(members.begin(), members.end(), [&](const LineMember& m) { return m.name == member.name; });
    if (same != members.end()) {
      *same = member;
    } else {
      members.push_back(member);
    }
  }
  std::sort(members.begin(), members.end(), [](const LineMember& a, const LineMember& b) { return a.name < b.name; });
  line += '{';
  bool first = true;
  for (const LineMember& member : members) {
    if (!first) line += ',';
    first = false;
    append_reply_string(line, member.name);
    line += ':';
    if (member.value != nullptr) {
      append_sorted_ascii(line, *member.value);
    } else if (member.text_is_value) {
      line += member.text;
    } else {
      append_reply_string(line, member.text);
    }
  }
  line += '}';
}

// The journal's priority prefix of a line at level, or nothing when standard output is not the journal.
void append_priority_prefix(std::string& line, std::string_view level) {
  if (!stdout_is_journal()) return;
  // The journal takes the priority from the prefix and keeps the rest as the message.
  line += '<';
  line += priority_digit(level);
  line += '>';
}

// Marks the place of a slot's value in the line a form is made from: a control
// character, which the reply form never leaves unescaped, and the slot's index.
constexpr char kSlotMark = '\x01';

}  // namespace

std::string log_line(Event event, std::string_view level, const LogFields& fields) {
  if (!settings().STRUCTURED_LOGS) return {};
  try {
    std::string line;
    line.reserve(512);
    append_priority_prefix(line, level);
    char stamp[kIsoTextBytes + 2];
    auto to_member = [](const std::pair<std::string, Json>& field) { return field_member(field.first, field.second); };
    append_log_line(line, event_text(event), level, fields, to_member, quoted_timestamp(stamp));
    line += '\n';
    return line;
  } catch (...) {
    return {};  // a line that cannot be built is dropped without a report
  }
}

LogLineForm::LogLineForm(Event event, std::string_view level, std::vector<std::string_view> slots, LogFields fixed)
    : event_(event), level_(level), slots_(std::move(slots)), fixed_(std::move(fixed)) {
  for (std::string_view name : slots_) {
    if (is_key_present_name(name)) throw std::invalid_argument("the key's presence flag is a fixed member");
  }
}

void LogLineForm::form() {
  const Settings& s = settings();
  // The fixed fields and a mark for each slot, in the order json_log takes fields.
  struct FormField {
    std::string_view name;
    const Json* value;
    std::string mark;
  };
  std::vector<FormField> fields;
  for (const auto& [name, value] : fixed_) fields.push_back({name, &value, {}});
  for (std::size_t i = 0; i < slots_.size(); ++i) fields.push_back({slots_[i], nullptr, {kSlotMark, static_cast<char>('A' + i)}});
  auto to_member = [](const FormField& field) -> LineMember {
    if (field.value != nullptr) return field_member(field.name, *field.value);
    if (is_secret_name(field.name)) return {field.name, "[REDACTED]"};
    return {field.name, field.mark, nullptr, true};
  };
  const std::string timestamp_mark{kSlotMark, static_cast<char>('A' + slots_.size())};
  std::string marked;
  append_priority_prefix(marked, level_);
  append_log_line(marked, event_text(event_), level_, fields, to_member, timestamp_mark);
  pieces_.clear();
  pieces_bytes_ = marked.size();
  for (std::size_t start = 0;;) {
    std::size_t mark = marked.find(kSlotMark, start);
    if (mark == std::string::npos) {
      pieces_.push_back({marked.substr(start), slots_.size() + 1});
      break;
    }
    pieces_.push_back({marked.substr(start, mark - start), static_cast<std::size_t>(marked[mark + 1] - 'A')});
    start = mark + 2;
  }
  daemon_version_ = s.DAEMON_VERSION;
  contract_version_ = s.CONTRACT_VERSION;
  formed_ = true;
}

void LogLineForm::append_line(std::string& out, std::initializer_list<std::string_view> values) {
  const Settings& s = settings();
  if (!s.STRUCTURED_LOGS || values.size() != slots_.size()) return;
  const std::size_t start = out.size();
  try {
    if (!formed_ || daemon_version_ != s.DAEMON_VERSION || contract_version_ != s.CONTRACT_VERSION) form();
    char stamp[kIsoTextBytes + 2];
    const std::string_view timestamp = quoted_timestamp(stamp);
    std::size_t bytes = pieces_bytes_ + timestamp.size() + 1;
    for (std::string_view value : values) bytes += value.size();
    out.reserve(start + bytes);
    for (const Piece& piece : pieces_) {
      out += piece.text;
      if (piece.slot < slots_.size()) {
        out += values.begin()[piece.slot];
      } else if (piece.slot == slots_.size()) {
        out += timestamp;
      }
    }
    out += '\n';
  } catch (...) {
    out.resize(start);  // a line that cannot be built is dropped without a report
  }
}

namespace {

// Writes one finished line whole; an empty one (a line that could not be built) is skipped.
void write_line(std::string line) {
  if (line.empty()) return;
  try {
    std::unique_lock<std::mutex> hold(output_lock());
    hand_over_held_places(hold);  // the thread's own earlier lines come first
    add_waiting(hold, line);
    write_waiting(hold);
  } catch (...) {
    // A line that cannot be written is dropped without a report.
  }
}

}  // namespace

void json_log(Event event, std::string_view level, const LogFields& fields) {
  if (!settings().STRUCTURED_LOGS) return;
  std::optional<long long> left_out = admit_line(event, fields);
  if (!left_out) return;
  if (*left_out == 0) {
    write_line(log_line(event, level, fields));
    return;
  }
  LogFields counted = fields;
  counted.emplace_back(event == kRunEndingEvent ? "repeats_left_out" : "repeated", *left_out);
  write_line(log_line(event, level, counted));
}

void json_log(const LogEvent& line) { json_log(line.event, line.level, line.fields); }

LogTicket LogTicket::take() { return LogTicket(tickets_taken++); }

LogTicket::LogTicket(LogTicket&& other) noexcept : number_(other.number_), pending_(other.pending_) {
  other.pending_ = false;
}

LogTicket::~LogTicket() {
  if (pending_) write({});
}

void LogTicket::write(std::string_view lines) {
  pending_ = false;
  try {
    if (deferred_write_runner) {
      held_places.lines += lines;
      held_places.ends.emplace_back(number_, held_places.lines.size());
      defer_write();
      return;
    }
    std::unique_lock<std::mutex> hold(output_lock());
    place_lines(hold, number_, lines);
    write_waiting(hold);
  } catch (...) {
    // Lines that cannot be written are dropped without a report; the place is passed on.
  }
}

DeferredLogWrites::DeferredLogWrites(std::function<void(std::function<void()>)> run_later) {
  deferred_write_runner = std::move(run_later);
  deferred_write_due = false;
}

DeferredLogWrites::~DeferredLogWrites() {
  deferred_write_runner = nullptr;
  deferred_write_due = false;
  try {
    write_waiting_now();  // a write still due when the thread's work stopped
  } catch (...) {
  }
}

void set_log_sink(std::function<void(const std::string& line)> new_sink) {
  std::unique_lock<std::mutex> hold(output_lock());
  log_output().caught_up.wait(hold, [] { return !log_output().writing; });
  sink() = std::move(new_sink);
  repeat_limiter().forget();  // a new reader sees the first lines of each kind
}

}  // namespace pelkd
