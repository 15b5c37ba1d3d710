// Ends the waits of one io thread's connections at their deadlines, with one
// timer for all of them: a connection holds no timer of its own, only its
// deadline and its place in the list of what it waits for.
#pragma once

#include "pelkd/service/io_loop.hpp"
#include "pelkd/service/sheddable_connections.hpp"

namespace pelkd {

// Touched only by its io thread. The idle list's connections all wait as long,
// so they join it in the order of their deadlines and only its first one
// counts; the other lists are looked through whole when the timer fires.
class DeadlineSweeper {
 public:
  // The loop and the lists must outlive the sweeper.
  DeadlineSweeper(IoLoop& loop, ConnectionList& idle, ConnectionList& receiving, ConnectionList& writing)
      : timer_(loop, [this] { sweep(); }), idle_(idle), receiving_(receiving), writing_(writing) {}

  // A connection in one of the lists waits until this deadline (steady clock).
  void watch(SteadyTime deadline);

 private:
  void sweep();

  LoopTimer timer_;
  ConnectionList& idle_;
  ConnectionList& receiving_;
  ConnectionList& writing_;
};

}  // namespace pelkd
