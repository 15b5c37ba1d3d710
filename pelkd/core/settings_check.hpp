// The checks of the settings against this host, run by --check-config and at
// start after the settings convert: the listen address and the files' folders;
// and the warnings, which refuse nothing.
#pragma once

#include <string>
#include <vector>

#include "pelkd/core/settings.hpp"

namespace pelkd {

// What host_problems looks at.
enum class SettingsCheck {
  // --check-config: also resolves the listen address and binds it on a port of
  // the system's choosing, and wants the files' folders writable.
  kFull,
  // A start: the listener tries the address itself (status 1), and a folder that
  // exists but cannot be written now is only a warning.
  kStart,
};

// One problem line per setting that this host cannot honour, naming the variable.
std::vector<std::string> host_problems(const Settings& s, SettingsCheck check);

struct SettingsWarning {
  std::string setting;  // the variable
  std::string warning;  // what will happen
};

// A missing key; a files' folder that cannot be written now; poll intervals
// that could spend the monthly quota before a month ends.
std::vector<SettingsWarning> settings_warnings(const Settings& s);

}  // namespace pelkd
