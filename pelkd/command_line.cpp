#include "pelkd/command_line.hpp"

namespace pelkd {

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine result;
  if (args.empty()) return result;
  const std::string& first = args[0];
  auto alone = [&](Action action) {
    if (args.size() == 1) {
      result.action = action;
    } else {
      result.action = Action::kUsageError;
      result.error = first + " takes no argument";
    }
    return result;
  };
  if (first == "--help" || first == "-h") return alone(Action::kHelp);
  if (first == "--version") return alone(Action::kVersion);
  if (first == "--check-config") return alone(Action::kCheckConfig);
  if (first == "--list-settings") return alone(Action::kListSettings);
  if (first == "--status") {
    if (args.size() > 2) {
      result.action = Action::kUsageError;
      result.error = "--status takes at most one URL";
      return result;
    }
    result.action = Action::kStatus;
    if (args.size() == 2) result.status_url = args[1];
    return result;
  }
  result.action = Action::kUsageError;
  result.error = "unknown argument: " + first;
  return result;
}

std::string usage_text() {
  return "Usage: pelkd [OPTION]\n"
         "Serves PELK time and the time contract on HTTP, with settings from PELK_ environment\n"
         "variables (read once, at start). Without an option the daemon runs until SIGTERM or SIGINT.\n"
         "\n"
         "  --check-config   read and check the settings as a start would, report every problem\n"
         "                   on standard error and exit; starts nothing\n"
         "  --status [URL]   print a short summary of a running daemon (default: the configured\n"
         "                   listener, http://PELK_BIND_HOST:PELK_BIND_PORT); loopback http only\n"
         "  --list-settings  print every setting the daemon reads as NAME=default, one a line\n"
         "  --version        print the daemon and contract versions\n"
         "  --help           print this text\n"
         "\n"
         "Exit status: 0 done; 1 cannot listen, or --status got no answer;\n"
         "2 a setting refused or a wrong argument.\n";
}

}  // namespace pelkd
