// What a route handler gives the HTTP server: always status 200, a body and its media type.
#pragma once

#include <string>

#include "pelkd/core/json.hpp"

namespace pelkd {

struct Reply {
  std::string body;
  std::string content_type;
};

inline constexpr const char* kJsonMediaType = "application/json";

// The JSON reply form: compact, sorted, ASCII, one final line feed.
Reply json_reply(const Json& document);

}  // namespace pelkd
