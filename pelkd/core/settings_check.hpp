// The checks of the settings against this host, run by --check-config and at
// start after the settings convert: the listen address and the files' folders;
// and the warnings, which refuse nothing.
#pragma once

#include <string>
#include <vector>

#include "pelkd/core/settings.hpp"

namespace pelkd {

// One problem line per setting that this host cannot honour, naming the variable.
// check_bind_host: resolve the listen address and bind it on a port of the
// system's choosing (a start leaves that to the listener itself).
std::vector<std::string> host_problems(const Settings& s, bool check_bind_host);

struct SettingsWarning {
  std::string setting;  // the variable
  std::string warning;  // what will happen
};

// A missing key; poll intervals that could spend the monthly quota before a
// month ends.
std::vector<SettingsWarning> settings_warnings(const Settings& s);

}  // namespace pelkd
