// The document model: insertion-ordered JSON, so that an upstream sample keeps
// its members in the order received and file members keep their table order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pelkd {

using Json = nlohmann::ordered_json;

// How deep and how long a document the daemon reads may be. The library's copy,
// dump and destructor recurse once per level, so a deeper document could exhaust
// the stack; the daemon's own documents are 3 deep and a few hundred bytes long.
struct JsonLimits {
  int max_depth;          // a scalar is 0 levels, {} or [] one
  std::size_t max_bytes;
};
// The cache and usage files.
inline constexpr JsonLimits kFileJsonLimits{64, 1 << 20};
// An upstream sample: it is stored one level down in the cache file, whose form
// (", " and ": " separators) may be half as long again, and must still load.
inline constexpr JsonLimits kSampleJsonLimits{63, 1 << 19};

// Stored counts stay within the integers a double holds exactly, so every JSON
// reader sees the same number and no increment can overflow.
inline constexpr long long kMaxStoredCount = 1LL << 53;

// A document that does not parse, is too deep or too long. The message names the
// failure and its byte offset, never the content.
struct JsonDocumentError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses text as one JSON document within the limits. The depth is checked as the
// parser meets each object or array, so an over-deep document is refused before
// it is built. Throws JsonDocumentError.
Json parse_json_document(std::string_view text, const JsonLimits& limits);

// An optional state value as a document member: absent becomes null.
template <class T>
Json json_or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// A stored count as an integer: a fraction is truncated toward zero, true is 1 and
// false 0, an integer text is read as one. Null, lists, objects, other texts and
// values outside minimum..kMaxStoredCount throw std::invalid_argument naming the
// member (never quoting the value).
long long integer_from_json(const Json& value, const char* member, long long minimum = -kMaxStoredCount);

// Values that count as "not given": null, false, zero, and an empty text, list or object.
inline bool is_falsy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return !value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() == 0;
    case Json::value_t::number_float: return value.get<double>() == 0.0;
    case Json::value_t::string: return value.get_ref<const std::string&>().empty();  // empty() is false for any text
    case Json::value_t::array:
    case Json::value_t::object: return value.empty();
    default: return false;
  }
}

}  // namespace pelkd
