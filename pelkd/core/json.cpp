#include "pelkd/core/json.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "pelkd/core/settings.hpp"

namespace pelkd {

long long integer_from_json(const Json& value, const char* member) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_float()) {
    double truncated = std::trunc(value.get<double>());
    if (!std::isfinite(truncated) || std::fabs(truncated) > 9.2e18) {
      throw std::invalid_argument(std::string(member) + " is out of range");
    }
    return static_cast<long long>(truncated);
  }
  if (value.is_string()) {
    try {
      return parse_integer_setting(value.get<std::string>());
    } catch (const std::invalid_argument&) {
    }
  }
  throw std::invalid_argument(std::string(member) + " cannot be converted to an integer: " + value.dump());
}

}  // namespace pelkd
