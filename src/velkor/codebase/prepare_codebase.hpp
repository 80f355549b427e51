#pragma once
// The /init flow: login and balance checks, the default project configuration, the .gitignore
// entry, the file counts until the user proceeds, and the summaries of the whole project.

#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "velkor/core/codebase_types.hpp"

namespace velkor::env {
class App;
}  // namespace velkor::env

namespace velkor::prepare_codebase {

// What a goal run without a terminal fails with when the project's first /init asks about the
// file counts: #full-auto does not answer that question.
inline constexpr std::string_view FILE_COUNT_NEEDS_AN_ANSWER =
    "This goal needs an answer from the user (the file count of the project's first /init); run "
    "/init in a terminal once, or run the goal in a terminal.";

// Runs the whole flow; reports through the output pane, the application's fields and the
// analytics events. Raises nothing but cancellation (after re-enabling the input box).
platform::runtime::Async<void> prepare_codebase(env::App& app);

// Scans, shows the counts and asks until the user proceeds; the accepted tree. Leaves the input
// box disabled with "Analysing codebase".
platform::runtime::Async<env::CodebaseTree> prompt_file_analysis(env::App& app);

// The count table of the files by extension.
void print_file_counts(env::App& app, const std::vector<std::string>& all_files);

namespace detail {
// The suffixes of a path's final component ("archive.tar.gz" gives ".tar.gz"), or "(no ext.)".
std::string extension_key(std::string_view path);
// The table text: two cells a line, no final line break.
std::string count_table(const std::vector<std::string>& all_files);
// Adds ".velkor/" as a line of its own to the project's .gitignore when it exists and lacks it.
void update_gitignore(env::App& app);
}  // namespace detail

}  // namespace velkor::prepare_codebase
