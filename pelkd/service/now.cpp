#include "pelkd/service/now.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/clock/serve_floor_file.hpp"
#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/json_text.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/core/timestamps.hpp"
#include "pelkd/model/clock_model.hpp"
#include "pelkd/model/daemon_mode.hpp"
#include "pelkd/service/reading.hpp"
#include "pelkd/sync/fetch.hpp"
#include "pelkd/sync/refresher.hpp"

namespace pelkd {
namespace {

inline constexpr const char* kNoCacheYet = "no_cache_yet";
inline constexpr const char* kUnknownSource = "unknown";
inline constexpr const char* kDaemonSourceJoint = "|daemon_";

// The sample's members a reply leaves out, in ascending name order: those the
// daemon writes over, and `status`, which tells the reply without a time
// ("no_cache_yet") from one with a time and so is the daemon's alone.
constexpr std::string_view kDaemonMembers[] = {
    "confidence", "daemon_cache_age_sec", "daemon_last_ok", "daemon_mode", "daemon_slew_remaining_sec", "pelk_time",
    "quota_status", "requests_limit", "requests_used", "source", "status", "utc_time"};

double confidence_for(DaemonMode mode) {
  if (mode == DaemonMode::kLive) return 1.0;
  if (mode == DaemonMode::kHoldover) return 0.5;
  return 0.0;
}

// The sample's own source, or "unknown" when it gives none.
std::string sample_source(const Json& sample) {
  auto member = sample.find("source");
  if (member == sample.end() || is_falsy(*member)) return kUnknownSource;
  // A source that is not a text is written in its compact JSON form.
  return member->is_string() ? member->get<std::string>() : dump_sorted_ascii(*member);
}

// The sample in the reply form, rendered once per sample rather than per request:
// the members a reply takes over unchanged, in ascending name order, and the
// start of the reply's source text.
struct RenderedSample {
  struct Member {
    std::string name;
    std::string text;  // "name":value in the reply form
  };
  Json sample;                   // what it was rendered from, to notice a new sample
  std::vector<Member> members;
  std::string source_start;      // opening quote, the escaped source and "|daemon_"
};

std::shared_ptr<const RenderedSample> render_sample(const Json& sample) {
  auto rendered = std::make_shared<RenderedSample>();
  rendered->sample = sample;
  for (auto it = sample.begin(); it != sample.end(); ++it) {
    const std::string& name = it.key();
    if (std::binary_search(std::begin(kDaemonMembers), std::end(kDaemonMembers), name)) continue;
    std::string text;
    append_reply_string(text, name);
    text += ':';
    append_sorted_ascii(text, it.value());
    rendered->members.push_back({name, std::move(text)});
  }
  std::stable_sort(rendered->members.begin(), rendered->members.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  append_reply_string(rendered->source_start, sample_source(sample) + kDaemonSourceJoint);
  rendered->source_start.pop_back();  // the closing quote follows the mode
  return rendered;
}

// What one /now reply shows.
struct NowFacts {
  std::int64_t now_wall_us = 0;  // the instant's wall clock, UTC microseconds since 1970
  bool has_time = false;
  ModelEpochs served;
  DaemonMode daemon_mode = DaemonMode::kWarming;
  std::optional<double> age_sec;
  double slew_remaining_sec = 0.0;
  std::optional<WallStamp> last_ok;
  std::string quota_status;
  long long requests_used = 0;
  std::shared_ptr<const RenderedSample> sample;
};

// What each io thread keeps from one /now to the next: its facts record, so that
// its texts keep their storage, and the rendering of the sample of the published
// state it last served, looked at again only when a new state is published.
struct NowThreadRecords {
  NowFacts facts;
  std::uint64_t sample_generation = 0;
  std::shared_ptr<const RenderedSample> sample;
};

NowThreadRecords& now_thread_records() {
  thread_local NowThreadRecords records;
  return records;
}

std::shared_ptr<const RenderedSample> rendered_sample(const PublishedState& published) {
  NowThreadRecords& records = now_thread_records();
  std::shared_ptr<const RenderedSample>& memo = records.sample;
  if (!memo || records.sample_generation != published.generation) {
    if (!memo || memo->sample != *published.state.sync.cache) memo = render_sample(*published.state.sync.cache);
    records.sample_generation = published.generation;
  }
  return memo;
}

// Reads a published state without _lock; raises its serve floor.
void gather_now(const Instant& now, const PublishedState& published, const Settings& s, NowFacts& f) {
  const DaemonState& state = published.state;
  f.now_wall_us = now.wall_us;
  ModelEpochs model = state.sync.cache ? model_epochs(state.clock, now.boot_sec) : ModelEpochs{};
  f.has_time = model.has_time();
  if (!f.has_time) return;
  f.served = serve_at_floor(state.clock, model);
  f.daemon_mode = daemon_mode(state, now, s);
  f.age_sec = cache_age_sec(state, now);
  f.slew_remaining_sec = slew_remaining_sec(state.clock, now.boot_sec);
  f.last_ok = state.sync.last_ok;
  f.quota_status = state.quota.quota_status;
  f.requests_used = state.quota.requests_used;
  f.sample = rendered_sample(published);
}

// Writes the reply's members in ascending name order: the sample's members are
// let in before each daemon member whose name sorts after theirs.
class MergedWriter {
 public:
  MergedWriter(std::string& out, const RenderedSample& sample) : doc_(out), sample_(sample) {}
  ReplyObjectWriter& at(std::string_view name) {
    while (next_ < sample_.members.size() && sample_.members[next_].name < name) {
      doc_.whole_member(sample_.members[next_++].text);
    }
    return doc_;
  }
  void close() {
    while (next_ < sample_.members.size()) doc_.whole_member(sample_.members[next_++].text);
    doc_.close();
  }

 private:
  ReplyObjectWriter doc_;
  const RenderedSample& sample_;
  std::size_t next_ = 0;
};

void epoch_text(std::string& out, double epoch) {
  out += '"';
  append_iso_from_epoch_saturated(out, epoch);
  out += '"';
}

void render_now(std::string& out, const NowFacts& f, const Settings& s) {
  if (!f.has_time) {
    ReplyObjectWriter(out).wall_time("now", f.now_wall_us).text("status", kNoCacheYet).close();
    out += '\n';
    return;
  }
  MergedWriter doc(out, *f.sample);
  doc.at("confidence").number("confidence", confidence_for(f.daemon_mode));
  doc.at("daemon_cache_age_sec").number_or_null("daemon_cache_age_sec",
                                                f.age_sec ? std::optional<double>(round3(*f.age_sec)) : std::nullopt);
  doc.at("daemon_last_ok").text_or_null("daemon_last_ok", f.last_ok);
  doc.at("daemon_mode").text("daemon_mode", mode_text(f.daemon_mode));
  doc.at("daemon_slew_remaining_sec").number("daemon_slew_remaining_sec", round3(f.slew_remaining_sec));
  epoch_text(doc.at("pelk_time").member("pelk_time"), *f.served.pelk);
  doc.at("quota_status").text("quota_status", f.quota_status);
  doc.at("requests_limit").integer("requests_limit", s.REQUESTS_LIMIT);
  doc.at("requests_used").integer("requests_used", f.requests_used);
  std::string& source = doc.at("source").member("source");
  source += f.sample->source_start;
  source += mode_text(f.daemon_mode);
  source += '"';
  epoch_text(doc.at("utc_time").member("utc_time"), *f.served.utc);
  doc.close();
  out += '\n';
}

}  // namespace

std::string joined_source(const Json& sample, const std::string& daemon_mode) {
  return sample_source(sample) + kDaemonSourceJoint + daemon_mode;
}

void now(ReplyWriter& reply) {
  NowFacts& facts = now_thread_records().facts;
  const Settings& s = settings();
  Instant now = read_instant();
  const PublishedState& published = settled_published_state(now.boot_sec);
  // _lock is taken only when the refresher must be woken, and then the live state
  // decides, as a poll may have come in since the copy was published.
  if (record_client_hit(now, published.state, s)) {
    StateLock hold(StateLock::kNoPublish);
    client_wake_up(now, kTriggerClientNow, s);
  }
  gather_now(now, published, s, facts);
  render_now(reply.body(), facts, s);
}

}  // namespace pelkd
