// The goal text without its directives, shared by the goal record and the commit headline.

#include <vector>

#include "platform/runtime/errors.hpp"
#include "platform/text/regex.hpp"
#include "platform/text/text.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/goal/directives.hpp"

namespace velkor::directives {

namespace text = platform::text;

text::Regex compile_directive_pattern(std::string_view pattern) {
  try {
    return text::Regex(pattern, text::RegexFlags{.ignore_case = true});
  } catch (const platform::runtime::ValueError& e) {
    throw platform::runtime::ValueError("Invalid directive pattern " + text::repr(pattern) + ": " +
                                        e.what());
  }
}

namespace {

// Compiled on first use; a pattern that does not compile raises at every use.
const std::vector<text::Regex>& directive_patterns() {
  static const std::vector<text::Regex> patterns = [] {
    std::vector<text::Regex> out;
    for (const auto& [name, pattern] : env::DIRECTIVE_REGEX)
      out.push_back(compile_directive_pattern(pattern));
    return out;
  }();
  return patterns;
}

}  // namespace

std::string strip_all_directives(std::string_view goal_text) {
  std::string out(goal_text);
  for (const auto& pattern : directive_patterns()) out = pattern.sub("", out);
  return text::strip(out);
}

}  // namespace velkor::directives
