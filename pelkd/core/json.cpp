/*
 * Parses JSON text within limits on size and depth, and separately turns one JSON value into an
 * integer within a range. Failures to parse become JsonDocumentError; failures to convert become
 * std::invalid_argument with the member's name.
 */
#include "pelkd/core/json.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "pelkd/core/settings.hpp"

namespace pelkd {
namespace {

// The library's parse messages end in "; last read: '...'", the token being read,
// which may be most of the document: everything from there on is dropped.
std::string without_content(const std::string& message) {
  // Without the marker, find gives npos and the whole message is kept.
  return message.substr(0, message.find("; last read"));
}

}  // namespace

Json parse_json_document(std::string_view text, const JsonLimits& limits) {
  if (text.size() > limits.max_bytes) {
    throw JsonDocumentError("JSON document exceeds " + std::to_string(limits.max_bytes) + " bytes");
  }
  // depth counts the containers around the value being started (0 at the top).
  auto limit_depth = [max_depth = limits.max_depth](int depth, Json::parse_event_t event, Json&) {
    // With max_depth 2, [[1]] passes, its arrays starting at depths 0 and 1; a third level starts
    // at 2 and ends the parse.
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= max_depth) {
      throw JsonDocumentError("JSON document nests deeper than " + std::to_string(max_depth) + " levels");
    }
    // Returning false would silently drop the value from the result.
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), limit_depth);
  } catch (const Json::exception& e) {
    throw JsonDocumentError(without_content(e.what()));
  }
}

long long integer_from_json(const Json& value, const char* member, long long minimum) {
  auto out_of_range = [member]() { return std::invalid_argument(std::string(member) + " is out of range"); };
  long long count = 0;
  // Unsigned comes first because is_number_integer is true for it as well, and 2^63 or more read
  // as long long would turn negative.
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxStoredCount)) throw out_of_range();
    count = static_cast<long long>(value.get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    count = value.get<long long>();
  } else if (value.is_boolean()) {
    count = value.get<bool>() ? 1 : 0;
  } else if (value.is_number_float()) {
    // The fraction is cut toward zero, 2.9 to 2. The range is checked before the cast, which is
    // undefined for a double that long long cannot hold.
    double truncated = std::trunc(value.get<double>());
    if (!(std::fabs(truncated) <= static_cast<double>(kMaxStoredCount))) throw out_of_range();  // NaN included
    count = static_cast<long long>(truncated);
  } else if (value.is_string()) {
    try {
      count = parse_integer_setting(value.get<std::string>());
    } catch (const std::invalid_argument&) {
      // Replaces the parser's message with one that names the member and leaves its text out.
      throw std::invalid_argument(std::string(member) + " is a text that is not an integer");
    }
  } else {
    throw std::invalid_argument(std::string(member) + " cannot be converted to an integer (" + value.type_name() + ")");
  }
  // Tested after truncation, so -0.5 passes a minimum of 0.
  if (count < minimum || count > kMaxStoredCount) throw out_of_range();
  return count;
}

}  // namespace pelkd
