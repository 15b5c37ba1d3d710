// The document model: insertion-ordered JSON, so that an upstream sample keeps
// its members in the order received and file members keep their table order.
#pragma once

#include <nlohmann/json.hpp>

namespace pelkd {

using Json = nlohmann::ordered_json;

}  // namespace pelkd

#include <optional>

namespace pelkd {

// An optional state value as a document member: absent becomes null.
template <class T>
Json json_or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace pelkd

namespace pelkd {

// A stored count as an integer: a fraction is truncated toward zero, true is 1 and
// false 0, an integer text is read as one; null, lists, objects, other texts and
// numbers out of range throw std::invalid_argument naming the member.
long long integer_from_json(const Json& value, const char* member);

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
