/*
 * Fetches a document from a daemon on the loopback interface and turns its health and metrics
 * replies into text or JSON for an operator. A URL is first parsed and held to loopback hosts,
 * then used for a blocking GET that returns the bare body. The metrics body is scraped into a
 * verdict, which the two output functions combine with the health document. A bad URL comes back
 * as an absent result with a reason, while failures of the network, the HTTP reply or the scrape
 * are thrown as std::runtime_error.
 */
#include "pelkd/service/status_report.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "pelkd/core/settings.hpp"
#include "pelkd/model/verdict.hpp"

namespace pelkd {
namespace {

// Compares text only and resolves nothing. An IPv6 host must come without its brackets, as
// parse_loopback_url stores it.
bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 written as four decimal parts.
  int parts[4];
  char tail = 0;
  if (std::sscanf(host.c_str(), "%d.%d.%d.%d%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail) != 4) {
    return false;
  }
  for (int part : parts) {
    if (part < 0 || part > 255) return false;
  }
  return parts[0] == 127;
}

// The socket is closed on every path out of http_get_body.
struct Socket {
  // Stays -1 until connect_to succeeds, so the destructor has nothing to close after a failed
  // connect. A copy would close the same descriptor twice.
  int fd = -1;
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

void connect_to(Socket& sock, const LoopbackUrl& url, double timeout_sec) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string port = std::to_string(url.port);
  if (int rc = getaddrinfo(url.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    throw std::runtime_error("cannot resolve " + url.host + ": " + gai_strerror(rc));
  }
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(timeout_sec);
  // The fraction of a second goes into microseconds: 2.5 gives tv_sec 2 and tv_usec 500000. The
  // limit applies to each blocking call by itself, not to the whole exchange, and a timeval of
  // zero would mean no limit.
  limit.tv_usec = static_cast<suseconds_t>((timeout_sec - static_cast<double>(limit.tv_sec)) * 1e6);
  std::string failure = "no address";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // On Linux the send limit also bounds connect.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      sock.fd = fd;
      freeaddrinfo(found);
      return;
    }
    // Taken before close(), which may overwrite errno.
    failure = std::strerror(errno);
    close(fd);
  }
  freeaddrinfo(found);
  throw std::runtime_error("cannot connect to " + url.host + ":" + port + ": " + failure);
}

// A missing member and a null one both read "none". Strings come out without quotes, other values
// as their JSON text.
std::string text_or_none(const Json& doc, const char* member) {
  if (!doc.contains(member) || doc[member].is_null()) return "none";
  if (doc[member].is_string()) return doc[member].get<std::string>();
  return doc[member].dump();
}

// What an unsafe verdict's reason means for the operator, and what to do; empty
// for the safe reasons.
std::string why_unsafe(const std::string& reason) {
  static const std::pair<Reason, const char*> kWhy[] = {
      {Reason::kWarmingNoCache, "no time yet: the daemon has had no good sync (see Last error)"},
      {Reason::kQuotaExhausted,
       "the monthly request quota is used up: no poll is sent until the next UTC month "
       "(raise PELK_REQUESTS_LIMIT and restart to go on sooner)"},
      {Reason::kHoldoverExpired, "no good sync for longer than PELK_CONTRACT_HOLDOVER_HARD_SEC (see Last error)"},
      {Reason::kLatencyExceeded, "the last upstream reply took longer than PELK_CONTRACT_MAX_API_LATENCY_MS"},
      {Reason::kStateDegraded, "the daemon cannot keep its state (see Last error)"},
      {Reason::kRebootUnvouched,
       "after a reboot the wall clock, which no time service keeps, bridged the downtime: safe again at the "
       "first good sync"},
  };
  // The scraped reason is text, so it is matched against the text of each listed enumerator; a
  // reason not in the table gives an empty string.
  for (const auto& [known, why] : kWhy) {
    if (reason == reason_text(known)) return why;
  }
  return {};
}

}  // namespace

// Splits the URL into host and port by hand, then checks the host once for both the bracketed and
// the plain form. why is written only on a refusal.
std::optional<LoopbackUrl> parse_loopback_url(const std::string& url, std::string& why) {
  const std::string scheme = "http://";
  if (url.rfind(scheme, 0) != 0) {
    why = "only http:// URLs are supported (the daemon serves plain HTTP on loopback): " + url;
    return std::nullopt;
  }
  std::string rest = url.substr(scheme.size());
  // Drops a single trailing slash; any slash still left counts as a path and is refused below.
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.find('/') != std::string::npos || rest.find('@') != std::string::npos) {
    why = "give the daemon's base URL, http://HOST:PORT, without a path: " + url;
    return std::nullopt;
  }
  LoopbackUrl result;
  std::string port_text;
  if (!rest.empty() && rest[0] == '[') {
    auto bracket = rest.find(']');
    if (bracket == std::string::npos) {
      why = "unbalanced [ in " + url;
      return std::nullopt;
    }
    // For "[::1]:8080" the bracket is at 4, so the host is the 3 characters "::1" and the port
    // text starts at 6, "8080".
    result.host = rest.substr(1, bracket - 1);
    if (bracket + 1 < rest.size()) {
      if (rest[bracket + 1] != ':') {
        why = "unexpected text after ] in " + url;
        return std::nullopt;
      }
      port_text = rest.substr(bracket + 2);
    }
  } else {
    // Without a colon the whole rest is the host. An IPv6 address without brackets is cut at its
    // first colon, so "::1" leaves an empty host, which the loopback check refuses.
    auto colon = rest.find(':');
    result.host = rest.substr(0, colon);
    if (colon != std::string::npos) port_text = rest.substr(colon + 1);
  }
  if (!is_loopback_host(result.host)) {
    why = "only a loopback host (localhost, 127.x.x.x, [::1]) is accepted, not '" + result.host + "'";
    return std::nullopt;
  }
  // No port text, as in "localhost" or "localhost:", keeps the default of 80.
  if (!port_text.empty()) {
    long long port = 0;
    try {
      port = parse_integer_setting(port_text);
    } catch (const std::invalid_argument&) {
      // Zero is out of range, so text that does not parse gets the same message as a port that is
      // too large.
      port = 0;
    }
    // The digit check refuses signs and spaces, whatever the integer parser accepts. The range
    // check makes the narrowing cast below lossless.
    if (port < 1 || port > 65535 || port_text.find_first_not_of("0123456789") != std::string::npos) {
      why = "port must be a number from 1 to 65535 in " + url;
      return std::nullopt;
    }
    result.port = static_cast<unsigned short>(port);
  }
  return result;
}

// path goes into the request line as given, so it must begin with a slash. Blocks until the reply
// is complete, the peer closes or a socket limit runs out.
std::string http_get_body(const LoopbackUrl& url, const std::string& path, double timeout_sec) {
  Socket sock;
  connect_to(sock, url, timeout_sec);
  // The Host header needs the brackets that parsing took off an IPv6 address.
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(url.port) + "\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL makes a connection closed by the peer an error here instead of a SIGPIPE, which
  // by default ends the process.
  if (send(sock.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    throw std::runtime_error("cannot send the request: " + std::string(std::strerror(errno)));
  }
  // Read until the peer closes or the announced body is complete; replies are small.
  std::string reply;
  char buffer[16384];
  // npos means not known yet. body_length keeps it when the head announces no length, and reading
  // then goes on until the peer closes, as the request's Connection: close asks.
  std::size_t body_start = std::string::npos;
  std::size_t body_length = std::string::npos;
  while (reply.size() < (1u << 20)) {
    ssize_t got = recv(sock.fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::runtime_error("no reply from " + path + ": " + std::strerror(errno));
    if (got == 0) break;
    reply.append(buffer, static_cast<std::size_t>(got));
    // Searches the whole reply so far, so a blank line split between two reads is still found.
    // This block succeeds once, and body_start then points just past the blank line.
    if (body_start == std::string::npos && (body_start = reply.find("\r\n\r\n")) != std::string::npos) {
      body_start += 4;
      std::string head = reply.substr(0, body_start);
      // Header names are case-insensitive, so the search runs on a lowercase copy.
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto field = head.find("\r\ncontent-length:");
      // 17 is the length of the searched text, line break included; strtoull skips the space after
      // it and stops at the end of the line.
      if (field != std::string::npos) body_length = std::strtoull(head.c_str() + field + 17, nullptr, 10);
    }
    // With a head of 100 bytes and an announced 50, reading stops at 150 without waiting for the
    // peer to close.
    if (body_length != std::string::npos && reply.size() >= body_start + body_length) break;
  }
  if (reply.rfind("HTTP/1.", 0) != 0 || body_start == std::string::npos) {
    throw std::runtime_error("the reply to " + path + " is not HTTP");
  }
  std::string status_line = reply.substr(0, reply.find("\r\n"));
  // In "HTTP/1.1 200 OK" the code is the three characters from offset 9, so a shorter line than 12
  // cannot hold one.
  if (status_line.size() < 12 || status_line.compare(9, 3, "200") != 0) {
    throw std::runtime_error(path + " answered " + status_line);
  }
  std::string body = reply.substr(body_start);
  // Bytes received beyond the announced length are not part of the body.
  if (body_length != std::string::npos && body.size() > body_length) body.resize(body_length);
  return body;
}

// Matches by line prefix. The space or brace that ends each prefix keeps out metrics with longer
// names, and comment lines start with # and so never match.
ScrapedVerdict verdict_from_metrics(const std::string& metrics_text) {
  ScrapedVerdict verdict;
  bool has_safe = false;
  bool has_mode = false;
  std::istringstream lines(metrics_text);
  std::string line;
  // Reads a label from the current line, as line is captured by reference: mode="LIVE" gives LIVE,
  // and an absent label gives an empty string.
  auto label = [&line](const std::string& name) {
    std::string opening = name + "=\"";
    auto at = line.find(opening);
    if (at == std::string::npos) return std::string();
    at += opening.size();
    return line.substr(at, line.find('"', at) - at);
  };
  while (std::getline(lines, line)) {
    if (line.rfind("pelk_contract_safe_to_consume ", 0) == 0) {
      has_safe = true;
      // Only the exact text "1" means safe; any other value reads as not safe.
      verdict.safe_to_consume = line.substr(line.find(' ') + 1) == "1";
    } else if (line.rfind("pelk_contract_mode_info{", 0) == 0) {
      has_mode = true;
      verdict.contract_mode = label("mode");
      verdict.reason = label("reason");
    } else if (line.rfind("pelk_uncertainty_seconds ", 0) == 0) {
      // The gauge is in seconds: 0.0125 becomes 12.5 ms.
      verdict.uncertainty_ms = std::strtod(line.c_str() + line.find(' ') + 1, nullptr) * 1000.0;
    }
  }
  // Without this check a metrics text lacking the verdict would pass for an unsafe one with empty
  // texts. The uncertainty may be missing.
  if (!has_safe || !has_mode) throw std::runtime_error("/metrics gives no verdict (pelk_contract_safe_to_consume)");
  return verdict;
}

std::string status_summary(const std::string& url, const ScrapedVerdict& verdict, const Json& health) {
  std::ostringstream out;
  out << "pelkd at " << url << "\n";
  out << "Mode          : " << text_or_none(health, "status") << " (contract " << verdict.contract_mode << ")\n";
  out << "Verdict       : " << (verdict.safe_to_consume ? "safe to consume" : "NOT safe to consume") << "\n";
  out << "Reason        : " << verdict.reason << "\n";
  // Explains only an unsafe verdict, and only when its reason is in the table.
  if (std::string why = why_unsafe(verdict.reason); !verdict.safe_to_consume && !why.empty()) {
    out << "Why           : " << why << "\n";
  }
  out << "Last sync     : " << text_or_none(health, "last_sync");
  // The age is added only when it is a number, so an absent or null one leaves no empty
  // parentheses.
  if (health.contains("cache_age_sec") && health["cache_age_sec"].is_number()) {
    out << " (" << health["cache_age_sec"].dump() << " s ago)";
  }
  out << "\n";
  out << "Last error    : " << text_or_none(health, "last_error") << "\n";
  out << "Quota         : " << text_or_none(health, "quota_status") << ", " << text_or_none(health, "requests_used")
      << " of " << text_or_none(health, "requests_limit") << " requests this month\n";
  out << "Slew          : ";
  // A health document without slew_active counts as having no slew.
  if (health.value("slew_active", false)) {
    out << "active, " << text_or_none(health, "slew_remaining_sec") << " s remaining\n";
  } else {
    out << "none\n";
  }
  return out.str();
}

// Embeds the health document whole, so its members reach the caller with their own types, unlike
// the flattened texts of the summary.
Json status_document(const std::string& url, const ScrapedVerdict& verdict, const Json& health) {
  // Members in sorted order, like the daemon's own documents.
  return Json{{"contract_mode", verdict.contract_mode},
              {"daemon", url},
              {"health", health},
              {"reason", verdict.reason},
              {"safe_to_consume", verdict.safe_to_consume}};
}

}  // namespace pelkd
