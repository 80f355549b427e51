// Parsing the goal directives and composing the goal record.

#include "velkor/goal/compose_issue.hpp"

#include <algorithm>
#include <unordered_set>

#include "platform/text/text.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/goal/directives.hpp"
#include "velkor/utils/codebase_tree.hpp"
#include "velkor/utils/path_patterns.hpp"

namespace velkor::compose_issue {

namespace text = platform::text;

namespace {

// Appends in order and skips what `out` already holds. The search also covers items this loop has
// just pushed, so repeats within `items` collapse too: with `out` holding a, b, adding b, c, c
// gives a, b, c. What was there before keeps its place.
void add_unique(std::vector<std::string>& out, const std::vector<std::string>& items) {
  for (const auto& item : items)
    if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(item);
}

// The stage switches, read the same way into a parse result and into a record.
template <typename Target>
void read_stage_switches(std::string_view user_input, Target& out) {
  // Opposite switches are read independently: a goal with both #test and #no-test sets both
  // fields, and neither cancels the other here.
  out.test = detail::has_directive(user_input, "test");
  out.no_test = detail::has_directive(user_input, "no-test");
  out.build = detail::has_directive(user_input, "build");
  out.no_build = detail::has_directive(user_input, "no-build");
}

}  // namespace

namespace detail {

const text::Regex& compiled_directive_pattern() {
  // A function-local static, so the joined pattern is compiled once and later calls share it. If
  // compiling throws, the static stays uninitialised and the next call tries again.
  static const text::Regex pattern = [] {
    // The non-capturing group keeps the alternation together and adds no group number of its own;
    // callers read group 0, the whole match.
    std::string joined = "(?i)(?:";
    bool first = true;
    for (const auto& [name, regex] : env::DIRECTIVE_REGEX) {
      if (!first) joined += "|";
      joined += regex;
      first = false;
    }
    joined += ")";
    return directives::compile_directive_pattern(joined);
  }();
  return pattern;
}

// The "#" is part of the searched text, so "#no-test" does not count as "test". The name is
// escaped and therefore matched literally. The pattern is compiled anew on each call.
bool has_directive(std::string_view goal_text, std::string_view directive) {
  const text::Regex pattern(text::regex_escape("#" + std::string(directive)),
                            text::RegexFlags{.ignore_case = true});
  return pattern.search(goal_text).has_value();
}

// The "(" must follow the name directly, so asking for "file" does not pick up "#file-focus(a)".
// An argument ends at the first ")": "#file( src/a.cpp )" gives "src/a.cpp".
std::vector<std::string> extract_patterns(std::string_view goal_text, std::string_view directive) {
  const text::Regex pattern(
      text::regex_escape("#" + std::string(directive)) + R"re(\(\s*([^)]+?)\s*\))re",
      text::RegexFlags{.ignore_case = true});
  std::vector<std::string> out;
  for (const auto& match : pattern.finditer(goal_text)) {
    std::string argument = text::strip(match.group(1).value_or(""));
    // "#file()" does not match, as the group needs one character, but "#file( )" can match with a
    // lone space; trimming empties it and it is dropped here.
    if (!argument.empty()) out.push_back(std::move(argument));
  }
  return out;
}

// Starts from DEFAULT, which stands when the list is empty or holds no valid name. An invalid
// value only warns: it does not undo a valid one read before it.
enums::ThinkingLevel process_thinking(env::App& app, const std::vector<std::string>& patterns) {
  enums::ThinkingLevel level = enums::ThinkingLevel::DEFAULT;
  for (const auto& pattern : patterns) {
    const std::string name = text::upper(pattern);
    if (auto found = enums::ThinkingLevel::try_by_name(name))
      level = *found;
    else
      app.print("\nInvalid #thinking value: " + name, "yellow");
  }
  return level;
}

std::optional<enums::LlmFamily> process_llm_family(env::App& app,
                                                   const std::vector<std::string>& patterns) {
  // Stays empty when no valid family was named, so a caller can tell "not asked for" from a
  // choice.
  std::optional<enums::LlmFamily> family;
  for (const auto& pattern : patterns) {
    const std::string name = text::upper(text::strip(pattern));
    if (name.empty()) continue;
    if (auto found = enums::LlmFamily::try_by_name(name))
      family = *found;
    else
      app.print("\nInvalid #llm-family value: " + name, "yellow");
  }
  return family;
}

std::string strip_all_directives(std::string_view goal_text) {
  return directives::strip_all_directives(goal_text);
}

}  // namespace detail

ParseResult parse_user_input(env::App& app, std::string_view user_input) {
  ParseResult result;
  // Kept as written and in text order, repeats included.
  for (const auto& match : detail::compiled_directive_pattern().finditer(user_input))
    result.directives.push_back(match.group(0).value_or(""));

  // "#file-focus(x)" counts as both a file and a focus pattern, so its arguments go into both
  // lists below.
  const auto file_focus = detail::extract_patterns(user_input, "file-focus");
  const auto file = detail::extract_patterns(user_input, "file");
  const auto focus = detail::extract_patterns(user_input, "focus");
  const auto ignore = detail::extract_patterns(user_input, "ignore");
  const auto thinking = detail::extract_patterns(user_input, "thinking");
  const auto llm_family = detail::extract_patterns(user_input, "llm-family");

  // The #file-focus patterns go in first, wherever they stand in the text: "#file(a)
  // #file-focus(b)" gives files b, a and focus b.
  add_unique(result.files, file_focus);
  add_unique(result.files, file);
  add_unique(result.focus, file_focus);
  add_unique(result.focus, focus);
  result.ignore = ignore;

  const auto flag = [&](std::string_view name) { return detail::has_directive(user_input, name); };
  // Only the goal is stripped; the reads around it use `user_input`, because the stripped text no
  // longer holds the directives they look for.
  result.goal = detail::strip_all_directives(user_input);
  result.full_auto = full_auto(user_input);
  result.commit = flag("commit");
  result.no_commit = flag("no-commit");
  result.thinking = detail::process_thinking(app, thinking);
  result.llm_family = detail::process_llm_family(app, llm_family);
  result.clarify = flag("clarify");
  result.no_clarify = flag("no-clarify");
  result.verbose = flag("verbose");
  result.yolo = flag("yolo");
  read_stage_switches(user_input, result);
  return result;
}

// Shares its reader with parse_user_input, so the switches read early and those in the composed
// record agree for the same text.
void read_check_directives(env::GoalRecord& record, std::string_view user_input) {
  read_stage_switches(user_input, record);
}

bool full_auto(std::string_view user_input) {
  return detail::has_directive(user_input, "full-auto");
}

std::vector<std::string> get_files(env::App& app, const std::vector<std::string>& file_patterns,
                                   const std::vector<std::string>& ignore_patterns) {
  const utils::PathPatterns include(file_patterns);
  const utils::PathPatterns ignore(ignore_patterns);
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (auto& path : utils::get_all_files(app.codebase_structure)) {
    // Ignoring wins: a path that matches both an include and an ignore pattern is left out.
    if (!utils::should_include(path, include) || utils::should_ignore(path, ignore)) continue;
    // The set takes its own copy of the path before the move, so the order matters: moving first
    // would record an emptied string. The vector keeps the walk order, which the unordered set
    // would lose.
    if (seen.insert(path).second) out.push_back(std::move(path));
  }
  return out;
}

std::shared_ptr<env::GoalRecord> compose_issue(env::App& app, std::string_view user_input) {
  ParseResult parsed = parse_user_input(app, user_input);
  auto record = std::make_shared<env::GoalRecord>();
  record->goal = std::move(parsed.goal);
  record->full_auto = parsed.full_auto;
  record->clarify = parsed.clarify;
  record->no_clarify = parsed.no_clarify;
  record->commit = parsed.commit;
  record->no_commit = parsed.no_commit;
  record->yolo = parsed.yolo;
  record->thinking = parsed.thinking;
  record->llm_family = parsed.llm_family;
  record->verbose = parsed.verbose;
  record->directives = std::move(parsed.directives);
  record->test = parsed.test;
  record->no_test = parsed.no_test;
  record->build = parsed.build;
  record->no_build = parsed.no_build;
  // Must run before `parsed.ignore` is moved into the record below; after that move the ignore
  // patterns could be gone and ignored files would come through. Without file patterns the tree is
  // not read and the record's `files` keeps its initial value.
  if (!parsed.files.empty()) record->files = get_files(app, parsed.files, parsed.ignore);
  // An empty list is not assigned, so the record's field stays as it was constructed.
  if (!parsed.focus.empty()) record->focus = std::move(parsed.focus);
  if (!parsed.ignore.empty()) record->ignore = std::move(parsed.ignore);
  return record;
}

}  // namespace velkor::compose_issue
