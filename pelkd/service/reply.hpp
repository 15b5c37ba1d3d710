// What a route handler gets from the listener: the connection's reusable body
// buffer, and a way to hold the reply back until something else (the cache-file
// writer) has finished. Every reply a handler gives has status 200.
#pragma once

#include <memory>
#include <string>

namespace pelkd {

inline constexpr const char* kJsonMediaType = "application/json";

// A reply held back by its handler. The holder finishes the body, from any thread,
// and calls send() exactly once. Holding it keeps the connection's buffers alive; a
// connection that closed meanwhile drops the reply silently.
class DeferredReply {
 public:
  virtual ~DeferredReply() = default;
  virtual std::string& body() = 0;
  virtual void send() = 0;
};

class ReplyWriter {
 public:
  virtual ~ReplyWriter() = default;
  // The body buffer: empty when the handler is called; the handler appends to it.
  virtual std::string& body() = 0;
  // The media type, a text with static storage duration; application/json unless set.
  virtual void set_content_type(const char* media_type) = 0;
  // Holds the reply back: nothing is sent when the handler returns; the returned
  // handle sends it. The body written so far is the handle's body().
  virtual std::shared_ptr<DeferredReply> defer() = 0;
};

using Handler = void (*)(ReplyWriter& reply);

}  // namespace pelkd
