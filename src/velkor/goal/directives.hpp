#pragma once
// Goal directives.

#include <string>
#include <string_view>

#include "platform/text/regex.hpp"

namespace velkor::directives {

// The text with every match of each env::DIRECTIVE_REGEX pattern removed, case-insensitively, in
// the table's order, then trimmed once.
std::string strip_all_directives(std::string_view goal_text);
// One directive pattern compiled case-insensitively; ValueError naming the pattern when it does
// not compile.
platform::text::Regex compile_directive_pattern(std::string_view pattern);

}  // namespace velkor::directives
