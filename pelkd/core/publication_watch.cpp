/*
 * One process-wide event joins publisher and waiter: setting it ends the wait, and clearing it
 * after the wait arms the next one.
 */
#include "pelkd/core/publication_watch.hpp"

#include "pelkd/core/wake_event.hpp"

namespace pelkd {
namespace {

WakeEvent& publication_event() {
  static WakeEvent event;
  return event;
}

}  // namespace

void note_publication() { publication_event().set(); }

bool wait_for_publication(double timeout_sec) {
  WakeEvent& event = publication_event();
  bool published = event.wait(timeout_sec);
  event.clear();
  return published;
}

}  // namespace pelkd
