// Readiness for the service manager: the notify protocol's one datagram, sent to
// the socket named by $NOTIFY_SOCKET, so a unit of Type=notify counts the daemon
// as started only once it can serve.
#pragma once

#include <string>

namespace pelkd {

// Sends message (e.g. "READY=1") to $NOTIFY_SOCKET: a path, or an abstract-namespace
// address when it starts with "@". Returns false when the variable is unset or
// the datagram could not be sent; never throws, never blocks.
bool notify_service_manager(const std::string& message);

}  // namespace pelkd
