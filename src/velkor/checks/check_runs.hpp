#pragma once
// What a check's failed run says in the goal's outcome line.

#include <string>

#include "velkor/utils/shell_command.hpp"

namespace velkor::check_runs {

// The last lines of a failed run for the goal's outcome line: at most five non-blank lines of its
// standard error (of its standard output when that is blank), each cut to 300 characters and
// indented by two blanks, after "the build's last lines:".
std::string last_lines(const utils::ShellResult& result);

}  // namespace velkor::check_runs
