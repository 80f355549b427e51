#pragma once
// The goal record from the goal text: the text without its directives, one field per directive,
// and the files named by the user resolved against the codebase tree.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/regex.hpp"
#include "velkor/core/enums.hpp"
#include "velkor/core/goal_record.hpp"

namespace velkor::env {
class App;
}  // namespace velkor::env

namespace velkor::compose_issue {

// What the goal text asks for; every field is always set.
struct ParseResult {
  std::string goal;
  bool full_auto = false;
  bool commit = false;
  bool no_commit = false;
  enums::ThinkingLevel thinking = enums::ThinkingLevel::DEFAULT;
  std::optional<enums::LlmFamily> llm_family;
  // Path patterns as written in the goal.
  std::vector<std::string> files;
  std::vector<std::string> focus;
  std::vector<std::string> ignore;
  std::vector<std::string> directives;
  bool clarify = false;
  bool no_clarify = false;
  bool verbose = false;
  bool yolo = false;
  bool test = false;
  bool no_test = false;
  bool build = false;
  bool no_build = false;
};

// Builds a new goal record (not yet published). Prints the warnings of invalid #thinking and
// #llm-family values; reads app.codebase_structure when the goal names files. Loop thread.
std::shared_ptr<env::GoalRecord> compose_issue(env::App& app, std::string_view user_input);
// Prints the same warnings, through `app`.
ParseResult parse_user_input(env::App& app, std::string_view user_input);
// Sets the record's directives that switch the test and build stages (test, no_test, build,
// no_build) as compose_issue reads them, from the goal text alone: no codebase tree is needed and
// nothing is printed, so they are known before the goal's first paid step.
void read_check_directives(env::GoalRecord& record, std::string_view user_input);
// Whether the goal text carries #full-auto, read as compose_issue reads it: from the text alone.
bool full_auto(std::string_view user_input);
// The codebase files that the include patterns match and the ignore patterns leave, each once, in
// the tree's walk order.
std::vector<std::string> get_files(env::App& app, const std::vector<std::string>& file_patterns,
                                   const std::vector<std::string>& ignore_patterns);

namespace detail {
// "#" + directive (without its "#") anywhere in the text, in any letter case.
bool has_directive(std::string_view text, std::string_view directive);
// The trimmed, non-empty arguments of every "#<directive>(...)" in the text, in order.
std::vector<std::string> extract_patterns(std::string_view text, std::string_view directive);
// The last valid level wins; each invalid one prints its yellow warning.
enums::ThinkingLevel process_thinking(env::App& app, const std::vector<std::string>& patterns);
std::optional<enums::LlmFamily> process_llm_family(env::App& app,
                                                   const std::vector<std::string>& patterns);
std::string strip_all_directives(std::string_view text);
// Every directive pattern in one case-insensitive alternation; compiled on first use.
const platform::text::Regex& compiled_directive_pattern();
}  // namespace detail

}  // namespace velkor::compose_issue
