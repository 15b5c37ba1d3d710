// A failed poll as data: a short class-like kind for the log's error_type and a
// readable message for last_error.
#pragma once

#include <stdexcept>
#include <string>

namespace pelkd {

struct SyncFailure : std::runtime_error {
  SyncFailure(std::string failure_kind, const std::string& message)
      : std::runtime_error(message), kind(std::move(failure_kind)) {}
  std::string kind;
};

}  // namespace pelkd
