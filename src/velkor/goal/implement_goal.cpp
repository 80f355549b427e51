/*
 * Turns the current goal record into one prompt, sends it to the models with the file-editing
 * tools, and hands back the list of changes they report. The prompt joins fixed instructions, the
 * codebase tree, the contents of the record's files, the goal and an optional proposal. The code
 * here writes no project files itself: edits can come only from tool use during the model call,
 * and the returned deltas are the reply's own account of them. The goal record must be in place
 * before either entry point is called.
 */
#include "velkor/goal/implement_goal.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velkor/ai/ask_model.hpp"
#include "velkor/ai/llm.hpp"
#include "velkor/ai/model_call.hpp"
#include "velkor/checks/goal_helpers.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/enums.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/core/reply_schemas.hpp"
#include "velkor/utils/codebase_tree.hpp"

namespace velkor::implement_goal {

namespace model_call = ai::model_call;
using Json = nlohmann::ordered_json;

namespace {

// The text ends with an open heading, so the tree has to be the next thing appended. The tool
// names in it must be kept in step with TOOLS, because the model learns here when to use each one.
constexpr std::string_view INSTRUCTIONS =
    "I need help making changes to my codebase to achieve a specified goal.\n"
    "Here's the information I can provide:\n"
    "    - Codebase File Structure: a hierarchical overview of the project's files.\n"
    "    - Contents of Relevant Files: the full contents of every file directly or indirectly "
    "related to the changes.\n"
    "    - Goal: the goal to achieve.\n"
    "    - Proposal: the proposed changes, included for reference when a proposal was "
    "generated.\n"
    "\n"
    "Follow the instructions below to complete your task:\n"
    "    - Use the provided tools to modify the codebase directly. These tools are available:\n"
    "        - `fetch_summaries`: To get summaries of files.\n"
    "        - `view_file`: To read the contents of a file.\n"
    "        - `save_file`: To create a new file or completely overwrite an existing one.\n"
    "        - `patch_file`: To perform a precise find-and-replace on a file's content.\n"
    "        - `pattern_replace`: To perform a regex-based find-and-replace.\n"
    "        - `remove_file`: To delete a file.\n"
    "        - `open_shell`: To execute shell commands.\n"
    "    - Always study a file's summary with `fetch_summaries` before reading its contents with "
    "`view_file` or a shell command.\n"
    "    - Use `save_file` only to create new files, or when an existing file is being "
    "substantially modified (>75%).\n"
    "    - Edit files only with `patch_file` and `pattern_replace`; *do not* use shell commands "
    "to edit files.\n"
    "    - Apply Clean Code principles when writing or modifying code.\n"
    "    - After any change made with `save_file`, `patch_file` or `pattern_replace`, you *must* "
    "read the file back with `view_file` to verify that the change was applied and that the whole "
    "file is complete and free of syntax and other errors.\n"
    "    - For each file you create, modify or delete, give its relative path and a concise "
    "explanation of the changes.\n"
    "    - This log will be used to generate a commit message, so make the explanations clear "
    "and informative.\n"
    "    - Once all additions, modifications and deletions are done, you *must* call the "
    "`final_response` tool and return its output as your final response, with the `deleted` "
    "property set to True for a deleted file and to False otherwise.\n"
    "\n"
    "Here's the information to get started:\n"
    "\n"
    "# Codebase File Structure\n"
    "\n";

}  // namespace

namespace detail {

// Returns a copy, so the result stays valid after the list of replies it came from is gone.
Json read_deltas(const Json& reply) {
  // The last argument makes the member required: a missing one raises instead of giving a null
  // pointer, which is why the result can be dereferenced without a check.
  return *model_call::reply_member(reply, "deltas", model_call::ReplyKind::LIST, true);
}

}  // namespace detail

std::string build_prompt(env::App& app) {
  const auto issue = env::require_issue(app);
  const std::vector<std::string> tree = utils::build_tree(app.codebase_structure);
  const std::string contents =
      goal_helpers::get_multi_file_contents(issue->files, app.project_root);
  // A clarified goal replaces the original wording; an absent or empty one falls back to it. Both
  // branches are members of the record, so the reference stays valid while the record does.
  const std::string& goal = issue->clarified_goal && !issue->clarified_goal->empty()
                                ? *issue->clarified_goal
                                : issue->goal;
  const bool with_proposal = issue->proposal && !issue->proposal->empty();
  // The 128 covers the fixed headings and fences added below, which come to 72 characters with a
  // proposal. It only avoids reallocations, so a longer heading would cost time, not correctness.
  std::size_t size = INSTRUCTIONS.size() + contents.size() + goal.size() + 128;
  for (const auto& line : tree) size += line.size() + 1;
  if (with_proposal) size += issue->proposal->size();

  std::string prompt;
  prompt.reserve(size);
  prompt += INSTRUCTIONS;
  // The newline goes before each line but the first, so the tree ends without one and the next
  // heading supplies its own blank line.
  for (std::size_t i = 0; i < tree.size(); ++i) {
    if (i > 0) prompt += '\n';
    prompt += tree[i];
  }
  prompt += "\n\n# Contents of Relevant Files\n\n";
  prompt += contents;
  prompt += "\n\n# Goal\n\n";
  prompt += goal;
  prompt += '\n';
  if (with_proposal) {
    prompt += "# Proposal\n\n```markdown\n";
    prompt += *issue->proposal;
    prompt += "\n```\n";
  }
  return prompt;
}

platform::runtime::Async<Json> implement_goal(env::App& app) {
  const auto issue = env::require_issue(app);
  // Built before the wait on the model, so the prompt holds the files as they stood before the
  // tools change them.
  std::string prompt = build_prompt(app);
  model_call::ModelParams params;
  params.response_format = &reply_schemas::GoalDeltas;
  params.tools = std::vector<std::string>(TOOLS.begin(), TOOLS.end());
  auto models = ai::llm::get_llm_models(enums::LlmPurpose::IMPLEMENT_GOAL, issue->thinking,
                                        issue->llm_family);
  // The prompt and parameters are moved in and must not be read afterwards.
  const std::vector<Json> replies =
      co_await ai::ask_model::ask_model(models, std::move(prompt), std::move(params));
  co_return detail::read_deltas(model_call::first_reply(replies));
}

}  // namespace velkor::implement_goal
