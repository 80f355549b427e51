/*
 * Asks the models for a written plan for the current goal, either from scratch or as a revision of
 * an earlier proposal in the light of feedback. The prompt places the project's test command
 * inside the instructions, then adds the goal, the tree and the contents of the record's files.
 * The reply is returned whole and undecoded; the small readers in detail each check and extract
 * one member of it. Nothing is stored on the goal record here, so keeping the proposal is up to
 * the caller.
 */
#include "velkor/goal/plan_solution.hpp"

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
#include "velkor/utils/project_files.hpp"

namespace velkor::plan_solution {

namespace model_call = ai::model_call;
using Json = nlohmann::ordered_json;

namespace {

// Stops right after an opening backtick, because the test command is inserted there. Nothing may
// be added between this text, the command and the tail.
constexpr std::string_view INSTRUCTIONS_HEAD =
    "\n"
    "# Task\n"
    "You are assisting a technical product manager by creating a **high-level proposal** that "
    "explains what changes must be made to a codebase to achieve a specified goal.\n"
    "\n"
    "You will be provided with:\n"
    "- The goal.\n"
    "- The codebase file structure.\n"
    "- The full contents of the files directly or indirectly related to the goal.\n"
    "- An earlier proposal, for reference (optional).\n"
    "- The product manager's feedback on that proposal (optional).\n"
    "\n"
    "## Instructions\n"
    "1. **Proposal Content**\n"
    "   - Write a high-level plan of the exact changes to the codebase that, together with the "
    "goal, gives developers clear and unambiguous guidance.\n"
    "   - Do not include any code.\n"
    "   - When relevant, include the commands for ancillary tasks, such as installing a "
    "package.\n"
    "   - At the very end, under the sub-heading \"Developer time estimate\", estimate in hours "
    "how long a competent developer would take, with a brief justification.\n"
    "   - Include no optional steps, no questions and no conversational filler.\n"
    "   - Do not add or update tests unless the goal asks for them.\n"
    "   - Write concise Markdown that can be read in under 2 minutes.\n"
    "2. **File References**\n"
    "   - List all files that need modification, with their full relative paths (e.g. "
    "`dir/dir2/file.ext`).\n"
    "   - List the contextual files that developers should review.\n"
    "3. **Tool Usage**\n"
    "   - Use only these tools:\n"
    "     - `fetch_summaries`: to quickly retrieve summaries of files.\n"
    "     - `view_file`: to read the full contents of a file, only after reading its summary.\n"
    "     - `safe_shell`: to explore the file system, search content, or run tests; the tool's "
    "description lists the allowed commands.\n"
    "     - `final_response`: to return the completed proposal.\n"
    "   - Always call `fetch_summaries` before `view_file`.\n"
    "   - Use `safe_shell` only for exploring the file system, searching content or executing "
    "the test command.\n"
    "   - When running tests, use the provided test command (`";

// Begins with the backtick that closes the test command and ends with the goal heading, so the
// goal must follow directly.
constexpr std::string_view INSTRUCTIONS_TAIL =
    "`). You may run it unchanged or with parameters that narrow its scope; whenever possible, "
    "run only the tests relevant to the goal.\n"
    "   - Never use tools that are not listed.\n"
    "4. **Final Step**\n"
    "   - After the analysis and the plan, call the `final_response` tool and return its output "
    "as your final response.\n"
    "\n"
    "Here's the information to get started:\n"
    "\n"
    "# Goal\n";

// Repeats the closing instruction at the very end, where it is not buried under the file contents
// that come before it.
constexpr std::string_view TASK_COMPLETION =
    "\n\n# Task Completion\nRemember to call the `final_response` tool and return its output as "
    "your final response.\n";

// Treats an absent text and an empty one alike, so callers may dereference the optional whenever
// this returns true.
bool non_empty(const std::optional<std::string>& s) {
  return s && !s->empty();
}

// Puts newlines between the lines but none at the end; an empty list gives an empty string. The
// reserved size counts one newline per line, so it is one more than needed: "a" and "bc" reserve 5
// and produce 4 characters.
std::string join_lines(const std::vector<std::string>& lines) {
  std::size_t size = 0;
  for (const auto& l : lines) size += l.size() + 1;
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

namespace detail {

// The member is required, so the pointer can be followed without a null check.
std::string read_text(const Json& proposal) {
  return model_call::reply_member(proposal, "text", model_call::ReplyKind::TEXT, true)
      ->get<std::string>();
}

// No log message is passed here, unlike the reader of the file selection.
std::vector<std::string> read_files(const Json& proposal) {
  return model_call::reply_texts(proposal, "files");
}

// An explicit null and a missing member both come out as null, so callers have one case to handle:
// {} and {"dev_time": null} give null, while {"dev_time": 3.5} gives 3.5.
Json read_dev_time(const Json& proposal) {
  // Null is settled before the number check below, which is meant for values that are present. A
  // proposal that is no object skips this lookup and is left to reply_member.
  if (proposal.is_object()) {
    const auto it = proposal.find("dev_time");
    if (it != proposal.end() && it->is_null()) return nullptr;
  }
  // Without the required flag a missing member gives a null pointer, which the return turns into a
  // JSON null.
  const Json* dev_time =
      model_call::reply_member(proposal, "dev_time", model_call::ReplyKind::NUMBER);
  return dev_time == nullptr ? Json(nullptr) : *dev_time;
}

}  // namespace detail

// The earlier proposal comes from the arguments; one stored on the goal record is not consulted.
std::string build_prompt(env::App& app, const std::optional<std::string>& previous_proposal,
                         const std::optional<std::string>& feedback) {
  const auto issue = env::require_issue(app);
  const std::string& goal = non_empty(issue->clarified_goal) ? *issue->clarified_goal : issue->goal;
  const std::string tree = join_lines(utils::build_tree(app.codebase_structure));
  // Read from the project configuration at each call, so a reloaded configuration takes effect
  // with the next prompt.
  const std::string test_command = utils::config_text(
      utils::config_section(app.project_config, "testing"), "testing", "command");
  const std::string contents =
      goal_helpers::get_multi_file_contents(issue->files, app.project_root);
  // Feedback means little without the text it refers to, so if either one is missing or empty,
  // both sections are left out.
  const bool with_feedback = non_empty(previous_proposal) && non_empty(feedback);

  std::string prompt;
  // The headings and newlines below come to 101 characters with feedback, within the 128 allowed
  // for them.
  prompt.reserve(INSTRUCTIONS_HEAD.size() + test_command.size() + INSTRUCTIONS_TAIL.size() +
                 goal.size() + tree.size() + contents.size() +
                 (with_feedback ? previous_proposal->size() + feedback->size() : 0) +
                 TASK_COMPLETION.size() + 128);
  prompt += INSTRUCTIONS_HEAD;
  prompt += test_command;
  prompt += INSTRUCTIONS_TAIL;
  prompt += goal;
  prompt += "\n\n# Codebase File Structure\n";
  prompt += tree;
  prompt += "\n\n# Contents of Relevant Files\n";
  prompt += contents;
  prompt += "\n\n";
  if (with_feedback) {
    prompt += "\n# Previous Proposal\n";
    prompt += *previous_proposal;
    prompt += "\n\n# User Feedback\n";
    prompt += *feedback;
    prompt += '\n';
  }
  prompt += TASK_COMPLETION;
  return prompt;
}

// The two texts are taken by value so that the coroutine owns them across its suspension. The
// application is held by reference and must outlive the returned task.
platform::runtime::Async<Json> plan_solution(env::App& app,
                                             std::optional<std::string> previous_proposal,
                                             std::optional<std::string> feedback) {
  const auto issue = env::require_issue(app);
  std::string prompt = build_prompt(app, previous_proposal, feedback);
  model_call::ModelParams params;
  params.response_format = &reply_schemas::Proposal;
  // Gives the model tools to read and explore but none for saving or patching files, in line with
  // a step that only plans. The names must match those in the instructions.
  params.tools = std::vector<std::string>{"fetch_summaries", "view_file", "safe_shell"};
  auto models =
      ai::llm::get_llm_models(enums::LlmPurpose::PLAN_SOLUTION, issue->thinking, issue->llm_family);
  const std::vector<Json> replies =
      co_await ai::ask_model::ask_model(models, std::move(prompt), std::move(params));
  // Any further replies are ignored. The members are not checked here, so a malformed proposal
  // shows up only when one of the readers is applied to it.
  co_return model_call::first_reply(replies);
}

}  // namespace velkor::plan_solution
