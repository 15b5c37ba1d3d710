// The daemon's life: one object, built in main, owns what runs while it serves
// (the listener, the contract ledger, the cache-file writer, and the threads of
// the refresher, the segment publisher and the signals), starts each in turn and
// stops and joins each at the end. Nothing it starts outlives it.
#pragma once

#include <string>
#include <thread>

#include "pelkd/clock/cache_writer.hpp"
#include "pelkd/clock/contract_ledger.hpp"
#include "pelkd/core/wake_event.hpp"
#include "pelkd/service/http_server.hpp"

namespace pelkd {

class Daemon {
 public:
  explicit Daemon(ServerLimits limits);
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Binds the listener; throws std::runtime_error with a readable message.
  void listen(const std::string& host, unsigned short port);

  // Blocks the stop signals for every thread started from here on, restores the
  // cache file, the sequence mark and the usage file, and starts the io threads,
  // the segment publisher, the signal thread and the refresher (the file writers'
  // threads start with their objects). Once start() has returned, serve() must follow: only a stop joins
  // the threads.
  void start();

  // Serves on the calling thread until a stop signal has been handled: the
  // refresher and the segment publisher are joined, the sequence mark comes down
  // to the last number handed out and the final state is saved, synced; then the
  // listener stops. Returns once every thread but the writers' has ended (theirs
  // end with this object).
  void serve();

 private:
  void handle_signals();
  void stop();

  // Declared first, destroyed last: the ledger's waiters hold replies of its connections.
  HttpServer server_;
  ContractLedger ledger_;
  // After the ledger: its last writes read the contract sequence.
  CacheWriter writer_;
  WakeEvent stopping_;  // set once, at stop; the refresher and the publisher watch it
  std::thread signals_;
  std::thread refresher_;
  std::thread publisher_;  // only with a SEGMENT_PATH
};

}  // namespace pelkd
