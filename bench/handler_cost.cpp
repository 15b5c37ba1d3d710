// The cost of one call of a read endpoint's handler, without the connection: a live
// state installed as a poll would install it, the handler called in a loop against
// a reply writer that only keeps the body, the log lines formed and dropped, their
// writes run after every batch as an io thread runs them. Prints nanoseconds per
// call (the median of several batches) for each endpoint.
//
// HANDLER_COST_SHOW=1 prints each endpoint's first reply.
//   handler_cost [calls per batch, default 200000] [batches, default 7] [one path, e.g. /contract]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pelkd/clock/anchor.hpp"
#include "pelkd/clock/cache_writer.hpp"
#include "pelkd/clock/contract_ledger.hpp"
#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/log.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/core/timestamps.hpp"
#include "pelkd/service/contract.hpp"
#include "pelkd/service/health.hpp"
#include "pelkd/service/metrics.hpp"
#include "pelkd/service/now.hpp"

namespace {

using pelkd::ReplyWriter;

// Keeps the body as a connection keeps its buffer. A reply held back (a number the
// ledger does not cover yet) is waited for before the next call, as call after
// call on one connection would wait.
class DiscardingReply : public ReplyWriter, public pelkd::DeferredReply {
 public:
  std::string& body() override { return body_; }
  void set_content_type(const char*) override {}
  std::shared_ptr<pelkd::DeferredReply> defer() override {
    deferred_ = true;
    sent_ = false;
    return std::shared_ptr<pelkd::DeferredReply>(std::shared_ptr<void>(), this);
  }
  void send() override { sent_ = true; }
  void send_rendered(std::function<void(std::string& body)> render) override {
    render(body_);
    sent_ = true;
  }

  void reset() {
    if (deferred_) {
      for (int spins = 0; !sent_ && spins < 10000000; ++spins) std::this_thread::yield();
      deferred_ = false;
    }
    body_.clear();
  }

 private:
  std::string body_;
  bool deferred_ = false;
  std::atomic<bool> sent_{false};
};

std::vector<std::function<void()>> due_writes;

double ns_per_call(pelkd::Handler handler, long calls, int batches) {
  DiscardingReply reply;
  std::vector<double> results;
  for (int b = 0; b < batches; ++b) {
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < calls; ++i) {
      handler(reply);
      if (i == 0 && b == 0 && std::getenv("HANDLER_COST_SHOW")) std::fputs(reply.body().c_str(), stderr);
      reply.reset();
      if (i % 32 == 31) {
        for (auto& write : due_writes) write();
        due_writes.clear();
      }
    }
    std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    results.push_back(took.count() / static_cast<double>(calls));
  }
  std::sort(results.begin(), results.end());
  return results[results.size() / 2];
}

// A live daemon on a sample that arrived just now.
void install_live_state() {
  pelkd::StateLock hold;
  pelkd::Instant now = pelkd::read_instant();
  auto sample = pelkd::Json::parse(R"({"pelk_time":")" + pelkd::iso_from_epoch(now.wall_epoch() + 0.125) +
                                   R"(","utc_time":")" + pelkd::iso_from_epoch(now.wall_epoch()) +
                                   R"(","source":"bench"})");
  pelkd::install_live_anchor(sample, now, "scheduled", pelkd::ReplyFacts{182.417});
  pelkd::mark_last_good_sync(now);
  pelkd::record_reply_timing(182.417, pelkd::iso_from_wall_us(now.wall_us, "+00:00"));
  pelkd::restore_contract_sequence(0);
}

}  // namespace

int main(int argc, char** argv) {
  long calls = argc > 1 ? std::atol(argv[1]) : 200000;
  int batches = argc > 2 ? std::atoi(argv[2]) : 7;
  std::string only = argc > 3 ? argv[3] : "";
  std::string dir = (std::filesystem::temp_directory_path() / "pelkd-handler-cost-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 2;
  pelkd::settings() = pelkd::load_settings([&](const std::string& name) -> std::optional<std::string> {
    if (name == "PELK_CACHE_FILE") return dir + "/cache.json";
    if (name == "PELK_USAGE_FILE") return dir + "/usage.json";
    return std::nullopt;
  });
  std::size_t logged_bytes = 0;
  pelkd::set_log_sink([&](const std::string& lines) { logged_bytes += lines.size(); });
  {
    pelkd::ContractLedger ledger;
    pelkd::CacheWriter writer;
    pelkd::DeferredLogWrites deferred([](std::function<void()> write) { due_writes.push_back(std::move(write)); });
    install_live_state();
    ns_per_call(pelkd::contract, calls / 10, 1);  // the ledger learns the rate
    const std::pair<const char*, pelkd::Handler> endpoints[] = {
        {"/contract", pelkd::contract}, {"/now", pelkd::now},       {"/health", pelkd::health},
        {"/status", pelkd::status},     {"/metrics", pelkd::metrics}};
    for (const auto& [path, handler] : endpoints) {
      if (!only.empty() && only != path) continue;
      std::printf("%-10s %8.1f ns per call\n", path, ns_per_call(handler, calls, batches));
    }
    for (auto& write : due_writes) write();
    pelkd::stop_contract_ledger();
  }
  pelkd::set_log_sink({});
  std::filesystem::remove_all(dir);
  std::fprintf(stderr, "(%zu bytes logged)\n", logged_bytes);
  return 0;
}
