#include "pelkd/core/counters.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <span>

namespace pelkd {
namespace {

// Atomic: the io threads and the refresher count without a lock; /metrics reads them.
using Cell = std::atomic<std::uint64_t>;

std::array<Cell, static_cast<std::size_t>(SyncOutcome::kCount)> sync_cells;
std::array<Cell, kUpstreamDurationBuckets> duration_cells;
Cell duration_sum_us;  // whole microseconds: an integer cell adds without a compare loop

// The counts bumped by every request are kept in stripes: each thread bumps the
// cells of its own stripe, on cache lines no other io thread writes, so that two
// io threads serving /now do not pass one line back and forth; a read adds the
// stripes up. Threads beyond the stripes share them (still exact: the cells are
// atomic).
constexpr std::size_t kStripes = 8;
struct alignas(64) RequestStripe {
  std::array<std::array<Cell, kCodeCount>, kEndpointCount> http_codes;
  Cell contracts;
};
std::array<RequestStripe, kStripes> request_stripes;
std::atomic<std::size_t> stripes_handed_out{0};

RequestStripe& this_threads_stripe() {
  thread_local RequestStripe& stripe =
      request_stripes[stripes_handed_out.fetch_add(1, std::memory_order_relaxed) % kStripes];
  return stripe;
}

// The stripes some thread has bumped or may bump: a read skips those no thread took.
std::span<RequestStripe> stripes_in_use() {
  return std::span(request_stripes).first(std::min(stripes_handed_out.load(std::memory_order_relaxed), kStripes));
}

template <class Select>
std::uint64_t sum_of_stripes(Select cell_of) {
  std::uint64_t sum = 0;
  for (RequestStripe& stripe : stripes_in_use()) sum += cell_of(stripe).load(std::memory_order_relaxed);
  return sum;
}

std::size_t endpoint_index(std::string_view path, unsigned status) {
  // A refused request may not have a path of its own yet.
  bool refused = status == 400 || status == 413 || status == 431 || status == 505;
  for (std::size_t i = 0; !refused && i < kCountedEndpointCount; ++i) {
    if (kEndpointPaths[i] == path) return i;
  }
  return kEndpointCount - 1;
}

std::size_t code_index(unsigned status) {
  std::size_t i = 0;
  while (i < std::size(kCountedCodes) && kCountedCodes[i] != status) ++i;
  return i;
}

}  // namespace

std::string_view counted_endpoint_label(std::size_t endpoint) {
  return endpoint < kCountedEndpointCount ? kEndpointPaths[endpoint] : kOtherLabel;
}

void count_sync(SyncOutcome outcome) {
  sync_cells[static_cast<std::size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
}

void count_upstream_request(double duration_sec) {
  std::size_t bucket = 0;
  while (bucket < std::size(kUpstreamDurationBounds) && duration_sec > kUpstreamDurationBounds[bucket]) ++bucket;
  duration_cells[bucket].fetch_add(1, std::memory_order_relaxed);
  auto us = static_cast<std::uint64_t>(std::llround(std::max(duration_sec, 0.0) * 1e6));
  duration_sum_us.fetch_add(us, std::memory_order_relaxed);
}

UpstreamDurations upstream_durations_counted() {
  UpstreamDurations counted;
  for (std::size_t i = 0; i < kUpstreamDurationBuckets; ++i) counted.buckets[i] = duration_cells[i].load();
  counted.sum_sec = static_cast<double>(duration_sum_us.load()) / 1e6;
  return counted;
}

void count_contract_served() { this_threads_stripe().contracts.fetch_add(1, std::memory_order_relaxed); }

void count_http_reply(std::string_view path, unsigned status) {
  this_threads_stripe().http_codes[endpoint_index(path, status)][code_index(status)].fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t syncs_counted(SyncOutcome outcome) {
  return sync_cells[static_cast<std::size_t>(outcome)].load(std::memory_order_relaxed);
}

std::uint64_t contracts_served_counted() {
  return sum_of_stripes([](RequestStripe& stripe) -> Cell& { return stripe.contracts; });
}

HttpReplyCounts http_replies_counted() {
  HttpReplyCounts counts{};
  for (RequestStripe& stripe : stripes_in_use()) {
    for (std::size_t endpoint = 0; endpoint < kEndpointCount; ++endpoint) {
      for (std::size_t code = 0; code < kCodeCount; ++code) {
        counts[endpoint][code] += stripe.http_codes[endpoint][code].load(std::memory_order_relaxed);
      }
    }
  }
  return counts;
}

void reset_counters() {
  for (Cell& cell : sync_cells) cell.store(0);
  for (Cell& cell : duration_cells) cell.store(0);
  duration_sum_us.store(0);
  for (RequestStripe& stripe : request_stripes) {
    stripe.contracts.store(0);
    for (auto& codes : stripe.http_codes) {
      for (Cell& cell : codes) cell.store(0);
    }
  }
}

}  // namespace pelkd
