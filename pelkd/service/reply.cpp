/*
 * Appends a document as key-sorted ASCII JSON, ended by a line feed.
 */
#include "pelkd/service/reply.hpp"

#include "pelkd/core/json_text.hpp"

namespace pelkd {

void append_json_reply(std::string& body, const Json& document) {
  body += dump_sorted_ascii(document);
  body += '\n';
}

}  // namespace pelkd
