#pragma once
// The goal steps' prompt helpers. The check stages and the goal's steps both use them; they live
// with the checks, the lower of the two layers.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "velkor/core/codebase_types.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/utils/json.hpp"

namespace velkor::goal_helpers {

// The entries that name a file of `tree` (the application's codebase_structure), each
// once, in the order given. An entry is stripped and loses every leading "./" first; the match is
// exact and case-sensitive. A repeat is dropped silently; any other miss is dropped with the debug
// line "Dropped selected path that is not a file of the codebase: <entry>". A null tree gives [].
std::vector<std::string> filter_selections(const env::CodebaseTree& tree,
                                           const std::vector<std::string>& paths);
// "- <path>" per path, joined with "\n", no final line break; "(no files)" for none.
std::string gen_files_manifest(const std::vector<std::string>& files);
// One block per path, in order, joined with "\n\n", no final line break; "(no files)" for none.
// A block is "### <path>\n", a fence, "\n", the text (ending in "\n"; nothing for an empty file)
// and the fence again. The fence is backticks, one more than the longest run in the text and at
// least three. The text keeps its line endings; invalid UTF-8 shows as U+FFFD. A file not shown
// gets "### <path>\n(not shown: <reason>)": "outside the project" (an absolute path or one with a
// ".." component), the opener's error text (a link out, no regular file, gone, unreadable), or
// "binary file" (a NUL byte among the first 8,000). Files are read through the confined resolver
// and the regular-file open, on the calling thread.
std::string get_multi_file_contents(const std::vector<std::string>& files,
                                    const std::filesystem::path& project_root);
// "Q<i>: <question>\nA<i>: <answer>" per entry numbered from 1, joined with "\n\n", no final line
// break; "" for none.
std::string print_clarification(const std::vector<env::GoalRecord::ClarificationEntry>& entries);
// The goal record's change records (filepath, deleted, explanation) as a text for prompts:
// "No files were modified." for an empty list; otherwise one entry per record, in list order,
// joined with "\n": "- `<filepath>`: <explanation>", or "- `<filepath>` (deleted): <explanation>"
// when `deleted` is true; further lines of an explanation are indented by two blanks. A missing
// member counts as empty text, or as false. ValueError for a list entry that is not an object.
std::string collate_deltas(const utils::Json& deltas);
// The line (shown in red) of a repair ("test", "lint", "build") whose model session could not
// run: "The <repair> repair could not run: <error>.", the full stop left out after an error text
// that ends a sentence already.
std::string repair_not_run_line(std::string_view repair, std::string_view error);

}  // namespace velkor::goal_helpers
