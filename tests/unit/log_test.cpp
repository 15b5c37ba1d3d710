/*
 * Checks the structured log, from the exact text of one line up to the order in which the lines of
 * many threads reach the output. Most tests call json_log and read the result through the
 * fixture's sink, as raw text or as parsed JSON; those about the real write path set an empty sink
 * and read standard output back through a pipe. The later tests take LogTicket places first, write
 * to them out of order, from other threads or against a blocked sink, and expect the lines in the
 * order the places were taken.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/json.hpp"
#include "pelkd/core/json_text.hpp"
#include "pelkd/core/log.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/service/contract.hpp"

namespace pelkd {
namespace {

using testing::log_transition;

// Default settings, fresh state, pinned clocks, lines captured by the sink.
class LogTest : public testing::DaemonTest {};

// Sends standard output into a pipe drained by a thread, so that the real
// write path can be read back. Nothing may print to stdout while it is active.
class StdoutCapture {
 public:
  // Takes over descriptor 1 itself and not just the stdout stream, so text is caught whichever way
  // it is written.
  StdoutCapture() {
    // Text buffered before the capture has to leave for the old output now; flushed later, it
    // would end up in the pipe and in text_.
    std::fflush(stdout);
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("pipe");
    ::fcntl(ends[1], F_SETPIPE_SZ, 4096);  // small, so that a long line needs several writes
    // The old output is kept under another number for finish(). Once the pipe's write end is
    // copied onto descriptor 1, its first number is closed, which leaves descriptor 1 as the only
    // write end; a second one left open would keep the reader from ever seeing the end of its
    // input.
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(ends[1], STDOUT_FILENO);
    ::close(ends[1]);
    read_end_ = ends[0];
    // The pipe has to be drained while the test writes. If reading began only in finish(), a
    // writer with more text than the pipe holds would block and never get there.
    reader_ = std::thread([this] {
      char buffer[65536];
      ssize_t n;
      while ((n = ::read(read_end_, buffer, sizeof buffer)) > 0) text_.append(buffer, static_cast<std::size_t>(n));
    });
  }

  // Restores standard output and returns everything written to it.
  std::string finish() {
    // The order matters: the flush sends buffered text into the pipe, and putting the old output
    // back on descriptor 1 closes the last write end. Only then does read() return 0 and let the
    // reader thread end, so a join any earlier would wait for ever.
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    reader_.join();
    ::close(read_end_);
    return text_;
  }

 private:
  int saved_ = -1;
  int read_end_ = -1;
  // finish() has to run before the object goes, as destroying a thread that is still joinable ends
  // the process.
  std::thread reader_;
  // Filled by the reader thread and returned by finish() after the join, which is why it needs no
  // lock.
  std::string text_;
};

// Cuts at line feeds and drops them. "a\nb" gives "a" and "b", "a\n" gives just "a", and an empty
// text gives no lines, so a count of lines is not raised by the final line feed.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start != text.size()) lines.push_back(text.substr(start));  // unterminated rest
  return lines;
}

// Compares raw text, since parsing would hide the order of the members. The fields are handed over
// unsorted and come out sorted by name among the envelope's own: source_authority, given first,
// lands between service and timestamp.
TEST_F(LogTest, StartLineMatchesTheDocumentedExample) {
  set_test_wall_us(1741356309123456);  // 2025-03-07T14:05:09.123456Z
  json_log(Event::kDaemonStart, "INFO",
           {{"source_authority", kSourceAuthority},
            {"local_role", kLocalRole},
            {"config_source", "/etc/pelk/daemon.env"},
            {"bind_port", 9095},
            {"bind_host", "127.0.0.1"},
            {"config_present", false},
            {"api_key_present", true}});
  ASSERT_EQ(raw_lines().size(), 1u);
  EXPECT_EQ(raw_lines()[0],
            R"({"api_key_present":true,"bind_host":"127.0.0.1","bind_port":9095,"config_present":false,)"
            R"("config_source":"/etc/pelk/daemon.env",)"
            R"("contract_version":"1.1.3-contract-rc5-oskel-witness-validity-deadband-observability-fix",)"
            R"("daemon_version":"1.1.3-rc5-oskel-witness-validity-deadband-observability-fix",)"
            R"("event":"daemon_start","level":"INFO","local_role":"contract_enforcement_layer",)"
            R"("service":"pelkd-rc5-oskel-witness","source_authority":"pelk_api_core",)"
            R"("timestamp":"2025-03-07T14:05:09.123456+00:00"})"
            "\n");
}

TEST_F(LogTest, EnvelopeCarriesLevelAndVersions) {
  settings().DAEMON_VERSION = "dv-test";
  settings().CONTRACT_VERSION = "cv-test";
  json_log(Event::kApiSyncFailure, "WARN", {});
  json_log(Event::kApiSyncSuccess, "", {});
  auto lines = logged();
  ASSERT_EQ(lines.size(), 2u);
  // The whole object is compared, so a missing or an extra member fails too. With no fields given,
  // the six envelope members are all there is, and the timestamp is the fixture's pinned wall
  // clock.
  EXPECT_EQ(lines[0], Json::parse(R"({"contract_version":"cv-test","daemon_version":"dv-test",)"
                                  R"("event":"api_sync_failure","level":"WARN","service":"pelkd-rc5-oskel-witness",)"
                                  R"("timestamp":"2026-01-01T00:00:00.000000+00:00"})"));
  EXPECT_EQ(lines[1]["level"], "INFO") << "no level given means INFO";
}

TEST_F(LogTest, AFieldNamedLikeAnEarlierMemberReplacesIt) {
  // "service" clashes with a member of the envelope, and "count" with a field given earlier in the
  // same call; in both cases the later value wins.
  json_log(Event::kApiSyncSuccess, "INFO", {{"service", "other"}, {"count", 1}, {"count", 2}});
  ASSERT_EQ(raw_lines().size(), 1u);
  // The raw text is searched because a parser keeps just one of two equal names and would hide a
  // member written twice.
  const std::string line = raw_lines()[0];
  EXPECT_NE(line.find(R"("count":2,"daemon_version":)"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("service":"other",)"), std::string::npos) << line;
  EXPECT_EQ(line.find("\"count\":1"), std::string::npos) << line;
  EXPECT_EQ(line.find(kServiceName), std::string::npos) << line;
}

// The rows show a match on parts of a name, whatever its letter case: monkey_count is redacted
// because it contains "key", while tokn just misses "token". The exact name api_key_present is the
// exception and is written as a plain true or false, so 1 becomes true and an empty text, null or
// 0 becomes false. A redacted null reads like any other redacted value, so the line does not tell
// whether there was one.
TEST_F(LogTest, SecretLookingFieldsAreRedactedUnderTheirOwnName) {
  struct Case {
    const char* name;
    Json value;
    Json written;
  };
  const Json redacted = "[REDACTED]";
  for (const Case& c : std::vector<Case>{
           {"api_key_present", true, true},
           {"API_KEY_PRESENT", 1, true},
           {"Api_Key_Present", "", false},
           {"api_key_present", nullptr, false},
           {"api_key_present", 0, false},
           {"api_key", "k-123", redacted},
           {"api_key_presence", true, redacted},
           {"monkey_count", 3, redacted},
           {"upstream_token", "tok-abc", redacted},
           {"Token_Hint", "t-1", redacted},
           {"password", "hunter2", redacted},
           {"db_PASSWORD", "hunter2", redacted},
           {"client_secret", "s3", redacted},
           {"secret_ref", nullptr, redacted},
           {"reason", "http_503", "http_503"},
           {"latency_ms", 12.5, 12.5},
           {"requests_used", 7, 7},
           {"last_error", nullptr, nullptr},
           {"tokn", "near miss", "near miss"}}) {
    // The sink keeps collecting across rows; without this, lines[0] would still be the first row's
    // line.
    clear_logged();
    json_log(Event::kApiSyncSuccess, "INFO", {{c.name, c.value}});
    auto lines = logged();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    ASSERT_TRUE(lines[0].contains(c.name)) << c.name << " lost its name";
    EXPECT_EQ(lines[0][c.name], c.written) << c.name;
    // Only text values are searched for in the raw line. A number such as monkey_count's 3 occurs
    // in the version texts anyway, so finding it would prove nothing.
    if (c.written == redacted && c.value.is_string()) {
      EXPECT_EQ(raw_lines()[0].find(c.value.get<std::string>()), std::string::npos) << c.name << " leaked";
    }
  }
}

// A double keeps its ".0" where the integer 30 has none, and exponents carry a sign and at least
// two digits, as in 5e-06 and 1e+16. The comma at the end of each expected text keeps a longer
// number from matching by its first digits.
TEST_F(LogTest, NumbersInTheirTextForms) {
  json_log(Event::kApiSyncSuccess, "INFO",
           {{"interval_sec", 30.0}, {"delta", 5e-06}, {"age", 12.5}, {"count", 30}, {"big", 1e16}, {"neg", -0.3}});
  ASSERT_EQ(raw_lines().size(), 1u);
  const std::string line = raw_lines()[0];
  for (const char* member :
       {R"("interval_sec":30.0,)", R"("delta":5e-06,)", R"("age":12.5,)", R"("count":30,)", R"("big":1e+16,)",
        R"("neg":-0.3,)"}) {
    EXPECT_NE(line.find(member), std::string::npos) << member << " in " << line;
  }
}

TEST_F(LogTest, EscapedValuesKeepTheLineOnOneAsciiLine) {
  // Holds a two-byte and a four-byte UTF-8 character, the control characters and both characters
  // JSON must escape. The four-byte one is U+1F600, beyond 16 bits, so it needs a surrogate pair:
  // less 0x10000 it is 0xF600, whose upper ten bits give d83d and lower ten de00. The slash stays
  // as it is.
  const std::string message = "req_error: caf\xc3\xa9 \xf0\x9f\x98\x80\nsecond \"line\"\r\t\\ a/b";
  json_log(Event::kApiSyncFailure, "WARN", {{"error", message}});
  ASSERT_EQ(raw_lines().size(), 1u);
  const std::string line = raw_lines()[0];
  // The message has a line feed of its own; a count of one shows that it was escaped and that only
  // the line's end remains.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](char ch) { return ch == '\n' || (ch >= 32 && ch < 127); }));
  EXPECT_NE(line.find(R"("error":"req_error: caf\u00e9 \ud83d\ude00\nsecond \"line\"\r\t\\ a/b")"), std::string::npos)
      << line;
  EXPECT_EQ(logged()[0]["error"], message) << "reads back as the original text";
}

TEST_F(LogTest, WritesWholeLinesToStandardOutput) {
  // With an empty sink the lines go to standard output, the path this test is about.
  set_log_sink({});
  StdoutCapture capture;
  json_log(Event::kApiSyncSuccess, "INFO", {{"n", 1}});
  json_log(Event::kApiSyncSuccess, "INFO", {{"n", 2}});
  const std::string out = capture.finish();
  // Two whole lines and a final line feed: split_lines() would also accept an unterminated last
  // line, so the end is checked apart.
  auto lines = split_lines(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(Json::parse(lines[0])["n"], 1);
  EXPECT_EQ(Json::parse(lines[1])["n"], 2);
}

TEST_F(LogTest, SwitchedOffWritesNothing) {
  settings().STRUCTURED_LOGS = false;
  json_log(Event::kDaemonStart, "INFO", {{"bind_port", 9095}});
  EXPECT_TRUE(raw_lines().empty());

  // A silent sink says nothing about standard output, so the same is checked on the real write
  // path.
  set_log_sink({});
  StdoutCapture capture;
  json_log(Event::kDaemonStart, "INFO", {{"bind_port", 9095}});
  json_log(Event::kApiSyncFailure, "WARN", {{"reason", "http_503"}});
  EXPECT_EQ(capture.finish(), "");
}

// log_transition() compares a new pair of mode and reason with the one in
// _state.logged_transition, and writes a line only when they differ.
TEST_F(LogTest, TransitionLoggedOnlyWhenModeOrReasonChanges) {
  using M = ContractMode;
  using R = Reason;
  struct Step {
    const char* name;
    ContractMode mode;
    Reason reason;
    bool safe;
    bool logs;
    Json previous_mode;
    Json previous_reason;
  };
  // Held over the whole table, since both log_transition() and the checks below work on _state.
  std::lock_guard<Mutex> hold(_lock);
  // The rows build on each other: each one starts from the pair the row before it left, so their
  // order cannot be changed freely. The silent rows leave the previous values empty because they
  // are never looked at. The last row returns to a pair seen two steps earlier and still logs, as
  // only the latest pair counts.
  for (const Step& s : std::vector<Step>{
           {"first contract after start", M::kWarming, R::kWarmingNoCache, false, true, nullptr, nullptr},
           {"same pair again", M::kWarming, R::kWarmingNoCache, false, false, {}, {}},
           {"safety alone changes", M::kWarming, R::kWarmingNoCache, true, false, {}, {}},
           {"mode changes", M::kLive, R::kWarmingNoCache, true, true, "WARMING", "warming_no_cache"},
           {"reason changes", M::kLive, R::kFreshSync, true, true, "LIVE", "warming_no_cache"},
           {"both change", M::kDegraded, R::kLatencyExceeded, false, true, "LIVE", "fresh_api_sync"},
           {"back to an earlier pair", M::kLive, R::kFreshSync, true, true, "DEGRADED", "latency_exceeded_policy"}}) {
    clear_logged();
    log_transition(s.mode, s.reason, s.safe);
    auto lines = logged("mode_transition");
    ASSERT_EQ(lines.size(), s.logs ? 1u : 0u) << s.name;
    EXPECT_EQ(raw_lines().size(), lines.size()) << s.name << ": no other line";
    EXPECT_EQ(_state.logged_transition.mode, s.mode) << s.name;
    EXPECT_EQ(_state.logged_transition.reason, s.reason) << s.name;
    if (!s.logs) continue;
    Json expected = {{"previous_mode", s.previous_mode}, {"previous_reason", s.previous_reason},
                     {"mode", contract_mode_text(s.mode)}, {"reason", reason_text(s.reason)},
                     {"safe_to_consume", s.safe}, {"source_authority", "pelk_api_core"},
                     {"local_role", "contract_enforcement_layer"}, {"level", "INFO"}};
    // Only these fields are compared, which leaves out the versions and the timestamp that every
    // line carries.
    for (auto& [field, value] : expected.items()) EXPECT_EQ(lines[0][field], value) << s.name << ": " << field;
  }
}

TEST_F(LogTest, TransitionPairStoredWhileLogsAreOff) {
  std::lock_guard<Mutex> hold(_lock);
  settings().STRUCTURED_LOGS = false;
  log_transition(ContractMode::kHoldover, Reason::kHoldoverWithinSoft, true);
  EXPECT_TRUE(raw_lines().empty());
  EXPECT_EQ(_state.logged_transition.mode, ContractMode::kHoldover);
  EXPECT_EQ(_state.logged_transition.reason, Reason::kHoldoverWithinSoft);

  settings().STRUCTURED_LOGS = true;
  log_transition(ContractMode::kHoldover, Reason::kHoldoverWithinSoft, true);
  EXPECT_TRUE(raw_lines().empty()) << "the pair stored while silent counts as logged";
  // The previous values come from the holdover pair stored while logs were off, so this line names
  // a mode that never had a line of its own.
  log_transition(ContractMode::kLive, Reason::kFreshSync, true);
  auto lines = logged("mode_transition");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["previous_mode"], "HOLDOVER");
  EXPECT_EQ(lines[0]["previous_reason"], "api_unreachable_holdover_within_soft_policy");
}

TEST_F(LogTest, LinesWaitingForAnEarlierPlaceFollowItInOrderInWritesOfBoundedSize) {
  // 3001 lines of 110 bytes make 330,110 bytes, several times the 65,536 that one write is meant
  // to hold.
  constexpr int kWaiting = 3000;
  constexpr std::size_t kLineBytes = 110;
  std::vector<LogTicket> tickets;
  {
    std::lock_guard<Mutex> hold(_lock);
    // The loop runs up to and including kWaiting: place 0 is the one the 3000 others wait for.
    for (int i = 0; i <= kWaiting; ++i) tickets.push_back(LogTicket::take());
  }
  std::vector<std::string> writes;
  set_log_sink([&](const std::string& text) { writes.push_back(text); });
  // Pads to 109 characters and adds the line feed, so each line is exactly kLineBytes long
  // whatever its number.
  auto line = [&](int i) {
    std::string text = std::to_string(i) + " ";
    text.resize(kLineBytes - 1, 'x');
    return text + "\n";
  };
  // Written from the last to the first, so that each line arrives before its turn and has to be
  // kept.
  for (int i = kWaiting; i >= 1; --i) tickets[i].write(line(i));
  EXPECT_TRUE(writes.empty()) << "nothing is written before the first place";
  tickets[0].write(line(0));

  std::string expected, written;
  for (int i = 0; i <= kWaiting; ++i) expected += line(i);
  for (const std::string& w : writes) {
    // A write may pass 65,536 bytes by less than one line, which leaves room for whole lines only.
    // Joined together, the writes must still give the exact text, so a split must neither lose nor
    // repeat anything.
    EXPECT_LT(w.size(), 65536 + kLineBytes);
    written += w;
  }
  EXPECT_EQ(written, expected);
  EXPECT_GT(writes.size(), 1u);
}

// Places finished out of order near their turn and far from it, with the near ones'
// buffers reused as the turn moves on: the lines still come out in place order.
TEST_F(LogTest, PlacesWrittenInAnyOrderComeOutInPlaceOrder) {
  constexpr int kPlaces = 1000;
  std::vector<LogTicket> places;
  {
    std::lock_guard<Mutex> hold(_lock);
    for (int i = 0; i < kPlaces; ++i) places.push_back(LogTicket::take());
  }
  std::string written;
  set_log_sink([&](const std::string& text) { written += text; });
  // Each window of places finishes in a shuffled order; a few places are given up
  // and one waits far behind the others.
  std::vector<int> order(kPlaces);
  // Starts as 0 to 999, so that each place turns up exactly once however the order is mixed
  // afterwards.
  std::iota(order.begin(), order.end(), 0);
  std::mt19937 random(20270102);
  // Shuffling within windows of 150 keeps a place near its turn. The last window would run from
  // 900 to 1050 and is cut at 1000.
  for (int start = 0; start < kPlaces; start += 150) {
    std::shuffle(order.begin() + start, order.begin() + std::min(start + 150, kPlaces), random);
  }
  // The place moved is whichever one the shuffle put first, some number from 0 to 149. The places
  // behind it cannot come out until it is written, so hundreds of lines pile up meanwhile.
  std::rotate(order.begin(), order.begin() + 1, order.begin() + 700);  // the first finishes 700 places late
  std::string expected;
  // Every 97th place, 0 included, gets an empty text. It still has to be written to, since that is
  // what lets the turn pass on to the next place without adding a line.
  auto text = [](int i) { return i % 97 == 0 ? std::string() : std::to_string(i) + "\n"; };
  for (int i = 0; i < kPlaces; ++i) expected += text(i);
  for (int i : order) places[i].write(text(i));
  EXPECT_EQ(written, expected);
}

// A form is built once from the names, with the fixed fields filled in, and then makes lines from
// values that are already JSON text. Its output must equal what log_line() makes of the same
// fields as JSON values.
TEST_F(LogTest, ALineFormMakesTheSameLineAsJsonFields) {
  const std::string escaped = "caf\xc3\xa9 \"q\"\n";
  auto reply_form = [](const Json& value) { return dump_sorted_ascii(value); };
  // "event" replaces the envelope's own member, api_key has to be redacted although its value
  // comes as finished text, and the order of the names is not the sorted one of the line.
  LogLineForm form(Event::kContractServed, "INFO",
                   {"request_id", "note", "api_key", "safe_to_consume", "cache_age_seconds", "api_latency_ms", "sum",
                    "event"},
                   {{"Api_Key_Present", false}, {"fixed_note", escaped}});
  // 0.1 + 0.2 is not exactly 0.3, so its long text shows whether both ways print the same digits.
  const std::string note = reply_form(escaped), sum = reply_form(0.1 + 0.2);
  // The line is appended behind what the buffer already holds, which stays as it was.
  const std::string held = "a line already there\n";
  auto line = [&] {
    std::string out = held;
    // The values belong to the names by position alone: eight names, eight values, in the order
    // given to the constructor.
    form.append_line(out, {R"("local-0000000000000042")", note, R"("s3cret")", "true", "12.5", "null", sum, R"("replaced")"});
    EXPECT_EQ(out.substr(0, held.size()), held);
    return out.substr(held.size());
  };
  auto fields_line = [&] {
    // The same fields in another order, which must not matter, as the line sorts its members.
    LogFields fields = {{"request_id", "local-0000000000000042"}, {"note", escaped}, {"api_key", "s3cret"},
                        {"Api_Key_Present", false}, {"safe_to_consume", true}, {"cache_age_seconds", 12.5},
                        {"api_latency_ms", nullptr}, {"sum", 0.1 + 0.2}, {"event", "replaced"}, {"fixed_note", escaped}};
    return log_line(Event::kContractServed, "INFO", fields);
  };
  const std::string first = line();
  EXPECT_EQ(first, fields_line());
  EXPECT_NE(first.find(R"("api_key":"[REDACTED]")"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("Api_Key_Present":false)"), std::string::npos) << first;
  EXPECT_EQ(line(), first) << "a form gives the same line again";

  // The quotes in the new version text have to be escaped, so the form cannot simply put in the
  // text as it stands.
  settings().CONTRACT_VERSION = "9.9 \"next\"";
  set_test_wall_us(testing::wall_us_of(testing::kT + 0.25));
  EXPECT_EQ(line(), fields_line()) << "a form follows the version texts and the clock";
  // A name the redaction rule reduces to true or false is refused among the values given line by
  // line; as a fixed field, like Api_Key_Present above, it is accepted.
  EXPECT_THROW(LogLineForm(Event::kContractServed, "INFO", {"api_key_present"}, {}), std::invalid_argument);
}

// While a DeferredLogWrites lives on a thread, lines written to places there are held and its
// runner is given a function that writes them later. Here the functions are collected in due and
// run by hand, which makes each stage visible.
TEST_F(LogTest, AnIoThreadsLinesWaitForItsWriteAndKeepTheirOrder) {
  std::vector<std::function<void()>> due;  // the writes the thread's runner was given
  std::vector<LogTicket> places;
  for (int i = 0; i < 5; ++i) places.push_back(LogTicket::take());
  {
    DeferredLogWrites deferred([&](std::function<void()> write) { due.push_back(std::move(write)); });
    // Place 1 comes before place 0, so the order in the output can only stem from the places.
    places[1].write("b\n");
    places[0].write("a\n");
    places[2].write("c\n");
    EXPECT_TRUE(raw_lines().empty()) << "nothing is written before the work at hand is done";
    ASSERT_EQ(due.size(), 1u) << "one write for all the lines at hand";
    due[0]();
    EXPECT_EQ(raw_lines(), (std::vector<std::string>{"a\n", "b\n", "c\n"}));

    places[3].write("d\n");
    ASSERT_EQ(due.size(), 2u) << "lines after a write has run get a write of their own";
    // This brings the count from three to five: "d" first, then the start line. The second
    // function in due is never run, as its line is already out.
    json_log(Event::kDaemonStart, "INFO", {});  // a line written at once takes the waiting ones first
    auto lines = raw_lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3], "d\n");
    EXPECT_NE(lines[4].find("daemon_start"), std::string::npos);
    places[4].write("e\n");
    EXPECT_EQ(raw_lines().size(), 5u);
  }
  // Leaving the block destroys deferred, and that writes "e" although no function was run for it.
  EXPECT_EQ(raw_lines().back(), "e\n") << "a write still due when the thread stops is not lost";
}

// Two io threads each hand their places over with their own write: the lines of the
// one that wrote first wait for the earlier place the other still holds.
TEST_F(LogTest, IoThreadsHandingOverInTurnKeepThePlaceOrder) {
  std::vector<LogTicket> places;
  for (int i = 0; i < 4; ++i) places.push_back(LogTicket::take());
  auto io_thread = [&](std::vector<std::pair<int, std::string>> writes) {
    // Each call runs a fresh thread to its end before returning, so the two threads below act
    // strictly one after the other and the result does not depend on timing.
    std::thread([&places, writes] {
      std::vector<std::function<void()>> due;
      DeferredLogWrites deferred([&](std::function<void()> write) { due.push_back(std::move(write)); });
      for (const auto& [place, lines] : writes) places[place].write(lines);
      for (auto& write : due) write();
    }).join();
  };
  // Places 1 and 3 are written and their functions run, yet place 0 is still open, so both lines
  // stay back. The second thread's "a" then frees "b", and its "c" frees "d".
  io_thread({{1, "b\n"}, {3, "d\n"}});
  EXPECT_TRUE(raw_lines().empty()) << "nothing before the first place";
  io_thread({{0, "a\n"}, {2, "c\n"}});
  EXPECT_EQ(raw_lines(), (std::vector<std::string>{"a\n", "b\n", "c\n", "d\n"}));
}

TEST_F(LogTest, AStuckOutputHoldsBackThreadsOnceTheWaitingLinesReachTheirBound) {
  std::mutex gate;
  // Locked before the sink is set, so that the first write is already caught at the gate.
  std::unique_lock<std::mutex> closed(gate);  // the output takes nothing until it opens
  std::atomic<bool> writing{false};
  std::atomic<std::size_t> written_bytes{0};
  set_log_sink([&](const std::string& lines) {
    writing = true;
    std::lock_guard<std::mutex> wait_for_the_gate(gate);
    written_bytes += lines.size();
  });
  std::jthread stuck_writer([] { json_log(Event::kDaemonStart, "INFO", {}); });
  // Waits at most 500 times 10 ms, five seconds, for the sink to be entered; the adder below may
  // start only once the output is stuck.
  for (int i = 0; i < 500 && !writing; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(writing);

  constexpr int kLines = 40;
  const std::string filler(64 * 1024, 'x');  // 40 of these are 2.5 MiB, over the bound
  std::atomic<int> added{0};
  std::jthread adder([&] {
    for (int i = 0; i < kLines; ++i) {
      json_log(Event::kApiSyncSuccess, "INFO", {{"filler", filler}});
      ++added;
    }
  });
  for (int i = 0; i < 500 && added < 15; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Gives the adder time to run past the bound if nothing held it back.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_GE(added, 15);
  // Sixteen fillers of 64 KiB make exactly 1 MiB, and the envelopes add a little more. The range
  // from 15 to 17 leaves one line to either side.
  EXPECT_LE(added, 17) << "about 1 MiB waits, then the thread waits for the output";
  // The gate has to open before the joins, since both threads wait for the output to move.
  closed.unlock();
  adder.join();
  stuck_writer.join();
  // Strictly more than the fillers alone, as each line also has its envelope and the start line
  // comes on top.
  EXPECT_GT(written_bytes, kLines * filler.size()) << "every line is written once the output moves";
}

// A place whose lines wait for room behind a stuck output still comes out before
// the next place: that one waits for its turn instead of taking it.
TEST_F(LogTest, APlaceWaitingForRoomInAStuckOutputKeepsItsTurn) {
  std::vector<LogTicket> places;
  {
    std::lock_guard<Mutex> hold(_lock);
    for (int i = 0; i < 2; ++i) places.push_back(LogTicket::take());
  }
  std::mutex gate;
  std::unique_lock<std::mutex> closed(gate);
  std::atomic<bool> writing{false};
  // Changed by the sink under the gate and read only after all the threads are joined.
  std::string written;
  set_log_sink([&](const std::string& lines) {
    writing = true;
    std::lock_guard<std::mutex> wait_for_the_gate(gate);
    written += lines;
  });
  std::jthread stuck_writer([] { json_log(Event::kDaemonStart, "INFO", {}); });
  for (int i = 0; i < 500 && !writing; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(writing);
  // Runs on the test's own thread and has to return: the line that reaches the bound is still
  // taken in, and only what comes after it waits.
  json_log(Event::kApiSyncSuccess, "INFO", {{"filler", std::string(1 << 20, 'x')}});  // the bound is reached

  std::jthread first([&] { places[0].write("first\n"); });  // waits for room
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::atomic<bool> second_done{false};
  std::jthread second([&] {
    places[1].write("second\n");
    second_done = true;
  });
  // The gate is still closed here, so the second write can only finish if it does not wait for the
  // output.
  for (int i = 0; i < 100 && !second_done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(second_done) << "the later place is kept for its turn, not queued for room";
  closed.unlock();
  first.join();
  second.join();
  stuck_writer.join();
  std::size_t first_at = written.find("first\n");
  ASSERT_NE(first_at, std::string::npos);
  EXPECT_LT(first_at, written.find("second\n"));
}

// Lines of different threads may alternate in any order, but each must be whole, and the lines of
// one thread must keep their sequence.
TEST_F(LogTest, ConcurrentWritersNeverInterleaveLines) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 100;
  const std::string filler(6000, 'x');  // longer than one atomic pipe write
  set_log_sink({});
  StdoutCapture capture;
  {
    // The block's end joins the writers, so that finish() runs only after the last line has been
    // written.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t, &filler] {
        for (int i = 0; i < kLinesEach; ++i) {
          json_log(Event::kApiSyncSuccess, "INFO", {{"thread", t}, {"seq", i}, {"filler", filler}});
        }
      });
    }
  }
  const std::string out = capture.finish();
  auto lines = split_lines(out);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesEach));
  std::map<int, int> next_seq;
  for (const auto& line : lines) {
    // With exceptions off, a torn line gives a discarded value, and the test can show how the line
    // begins.
    Json parsed = Json::parse(line, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << "mangled line: " << line.substr(0, 120);
    ASSERT_EQ(parsed["filler"], filler);
    int t = parsed["thread"];
    // The map starts each thread at 0, and each line must carry exactly the next number, which
    // catches lost, repeated and swapped lines alike.
    EXPECT_EQ(parsed["seq"], next_seq[t]++) << "thread " << t << " out of order";
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next_seq[t], kLinesEach);
}

}  // namespace
}  // namespace pelkd
