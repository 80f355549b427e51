#pragma once
// The program's entry: the command line, the goal file check, then the application's run.

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkor::main {

// Runs the program with `argv` (the arguments after the program name); returns the exit status:
// 0 after help or a normal end, 2 for an argument error or for no terminal without -g FILE -x, 1
// for a missing goal file or an error that escaped the application.
int main(std::optional<std::vector<std::string>> argv = std::nullopt);
// The launcher's form.
int main(int argc, char** argv);

namespace detail {

// What the command line asks for: an exit status to end with at once, or the options record
// ("exit" before "goal").
struct CommandLine {
  std::optional<int> status;
  nlohmann::ordered_json cli_options = nlohmann::ordered_json::object();
};

// Parses like the host's argument parser with -h/--help, -g/--goal GOAL and -x/--exit (no
// abbreviations, no positionals), checks the goal file, and writes help to `out` and errors to
// `err`.
CommandLine parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                               std::ostream& err);
// $name and ${name} from the environment, then ~ and ~user, then the absolute, resolved path.
std::string resolve_goal_path(std::string_view value);
// Whether the interface can run on a terminal: /dev/tty opens, and standard input or standard
// output is a terminal. Without one only a goal file with -x runs (on no screen), else status 2.
bool has_terminal();

}  // namespace detail
}  // namespace velkor::main
