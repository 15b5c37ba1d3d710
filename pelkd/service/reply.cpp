#include "pelkd/service/reply.hpp"

#include "pelkd/core/json_text.hpp"

namespace pelkd {

Reply json_reply(const Json& document) {
  std::string body = dump_sorted_ascii(document);
  body += '\n';
  return {std::move(body), kJsonMediaType};
}

}  // namespace pelkd
