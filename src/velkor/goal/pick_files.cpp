/*
 * Asks the models which files matter for the current goal and reduces the answer to a clean list
 * of paths. The prompt is built from the goal record and the scanned tree with its summaries, so
 * the tree must be scanned first, while missing summaries are tolerated. The first reply is
 * decoded, stripped of repeats and then filtered against the tree. The list is returned to the
 * caller; the goal record is not updated here.
 */
#include "velkor/goal/pick_files.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/runtime/logging.hpp"
#include "platform/text/text.hpp"
#include "velkor/ai/ask_model.hpp"
#include "velkor/ai/llm.hpp"
#include "velkor/ai/model_call.hpp"
#include "velkor/checks/goal_helpers.hpp"
#include "velkor/codebase/render_codebase.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/codebase_types.hpp"
#include "velkor/core/enums.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/core/reply_schemas.hpp"

namespace velkor::pick_files {

namespace logging = platform::runtime::logging;
namespace model_call = ai::model_call;
using Json = nlohmann::ordered_json;

namespace {

// The numbered items tell the model what follows and in which order, so a section added to or
// moved in build_prompt needs the same change here. The tools named must also agree with the list
// pick_files passes.
constexpr std::string_view INSTRUCTIONS =
    "I need your help to give an AI model a list of files from my codebase. The list must hold "
    "the files that might need to be modified to achieve the stated goal, and the files that "
    "give relevant context for understanding the goal and the changes: dependencies, related "
    "files, and files relevant for testing or integration.\n"
    "\n"
    "Here's how I'll provide the context:\n"
    "1. Codebase File Structure: a hierarchical overview of the codebase. You may assume that a "
    "file not listed there is not relevant.\n"
    "2. Short File Summaries: short summaries of some or all of the files in the structure.\n"
    "3. Detailed File Summaries: detailed summaries of the files already identified as "
    "potentially relevant.\n"
    "4. Goal: the goal to achieve.\n"
    "5. Clarification: the questions raised about the goal, with the user's answers, if any.\n"
    "6. Proposal: a proposal of the changes needed, for reference, if one was generated.\n"
    "\n"
    "Follow the instructions below to complete your task:\n"
    "- Identify and list the individual files that are directly or indirectly relevant to the "
    "changes, based *only* on the context provided.\n"
    "- Include the dependencies between these files and any additional files needed for "
    "context.\n"
    "- You may use these tools:\n"
    "- `fetch_summaries`: To get summaries of files.\n"
    "- `view_file`: To read the contents of a file.\n"
    "- `safe_shell`: To explore the file system.\n"
    "- `final_response`: To generate your final response.\n"
    "- *DO NOT* use any tools not listed above.\n"
    "- Use `fetch_summaries` to check quickly whether files are relevant.\n"
    "- Use `view_file` when further investigation is needed.\n"
    "- Always study a file's summary with `fetch_summaries` before reading its contents with "
    "`view_file` or a shell command.\n"
    "- Use `safe_shell` for shell commands such as grep, find and tree to explore the file system "
    "and search file contents. Only the commands named in the tool's description are "
    "available.\n"
    "- Give file names complete with their relative path in the codebase, in the form "
    "\"dir1/dir2/filename.ext\".\n"
    "- Do not suggest any file that is not listed in the directory structure.\n"
    "- Keep going until all relevant files are identified, then call the `final_response` tool "
    "and return its output as your final response.\n"
    "\n"
    "Here is the information to get started:\n"
    "\n";

}  // namespace

namespace detail {

// The third argument is the text for the error log; the error raised for a malformed list has its
// own wording.
std::vector<std::string> read_selection(const Json& reply) {
  return model_call::reply_texts(reply, "files",
                                 "Unexpected format for 'files' in AI response; expected list.");
}

}  // namespace detail

// Joins the instructions, the rendered listing, the goal and the optional sections in the order
// the instructions announce.
std::string build_prompt(env::App& app) {
  const auto issue = env::require_issue(app);
  // Without the user's lists (a record not prepared by the pipeline) the listing's defaults hold.
  std::optional<std::vector<std::string>> focus, ignore;
  if (issue->user_lists) {
    focus = issue->user_lists->focus;
    ignore = issue->user_lists->ignore;
  }
  // Both branches are lvalues, so the application's summaries are read in place, never copied.
  static const env::SummariesMap no_summaries;
  const env::SummariesMap& summaries =
      app.codebase_summaries ? *app.codebase_summaries : no_summaries;
  // The files already on the record are passed along with the tree, so a selection made earlier
  // can influence how the listing is rendered.
  const std::string listing = render_codebase::render_codebase(app.codebase_structure, summaries,
                                                               issue->files, focus, ignore);
  // Prefers the clarified goal and treats an empty one like an absent one.
  const std::string& goal = issue->clarified_goal && !issue->clarified_goal->empty()
                                ? *issue->clarified_goal
                                : issue->goal;
  // The questions and answers are shown only while no clarified goal exists, since that text takes
  // the place of the original goal. With a clarified goal of "B" over "A", the prompt shows "B"
  // and no clarification; with an empty one it shows "A" and the clarification, if there is any.
  const bool with_clarification = (!issue->clarified_goal || issue->clarified_goal->empty()) &&
                                  issue->clarification && !issue->clarification->empty();
  // The flag has already established that the optional holds a value, so it can be dereferenced
  // here.
  const std::string clarification =
      with_clarification ? goal_helpers::print_clarification(*issue->clarification) : std::string();
  const bool with_proposal = issue->proposal && !issue->proposal->empty();

  std::string prompt;
  // The headings and newlines below add at most 41 characters, so the 64 leaves some room.
  prompt.reserve(INSTRUCTIONS.size() + listing.size() + goal.size() + clarification.size() +
                 (with_proposal ? issue->proposal->size() : 0) + 64);
  prompt += INSTRUCTIONS;
  prompt += listing;
  prompt += "\n\n# Goal\n";
  prompt += goal;
  prompt += '\n';
  if (with_clarification) {
    prompt += "\n# Clarification\n";
    prompt += clarification;
    prompt += '\n';
  }
  if (with_proposal) {
    prompt += "\n# Proposal\n";
    prompt += *issue->proposal;
    prompt += '\n';
  }
  return prompt;
}

platform::runtime::Async<std::vector<std::string>> pick_files(env::App& app) {
  const auto issue = env::require_issue(app);
  model_call::ModelParams params;
  params.response_format = &reply_schemas::Selections;
  // Unlike the step that implements the goal, this one gets no tool for saving, patching or
  // removing files, and safe_shell in place of open_shell.
  params.tools = std::vector<std::string>{"fetch_summaries", "view_file", "safe_shell"};
  std::string prompt = build_prompt(app);
  // The thinking level is fixed to the default here, whatever the goal record asks for; only the
  // model family follows the record.
  auto models = ai::llm::get_llm_models(enums::LlmPurpose::PICK_FILES,
                                        enums::ThinkingLevel::DEFAULT, issue->llm_family);
  logging::debug("Calling AI to select relevant files.");
  const std::vector<Json> replies =
      co_await ai::ask_model::ask_model(models, std::move(prompt), std::move(params));
  logging::debug("AI call complete for pick_files.");
  // Must come before front(), which is undefined on an empty vector. No reply counts as an empty
  // selection here, where the planning and implementing steps raise an error instead.
  if (replies.empty()) {
    logging::warning("No response from AI; returning empty selection.");
    co_return std::vector<std::string>{};
  }
  // Only the first reply is used, even if the call returns several.
  std::vector<std::string> selected = detail::read_selection(replies.front());
  // Duplicates go first, keeping the first occurrence, so the result is deterministic.
  std::vector<std::string> unique;
  // Tracks the paths already taken, while the vector keeps the order of the reply, which a set
  // alone would lose.
  std::unordered_set<std::string> seen;
  // The set stores its own copy before the path is moved into the vector, so the move cannot
  // disturb the lookup. A reply of a.cpp, b.cpp, a.cpp gives a.cpp, b.cpp. The comparison is by
  // exact text, so two spellings of one path both pass this step.
  for (auto& path : selected)
    if (seen.insert(path).second) unique.push_back(std::move(path));
  // The promise that only files of the scanned tree are returned rests on this call, since the
  // model may name others.
  std::vector<std::string> cleaned =
      goal_helpers::filter_selections(app.codebase_structure, unique);
  // The count is taken after both clean-up steps, so it can be lower than the number of paths in
  // the reply.
  logging::info("pick_files returning {} files.", cleaned.size());
  co_return cleaned;
}

}  // namespace velkor::pick_files
