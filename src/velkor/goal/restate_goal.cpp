/*
 * Has a language model fold the user's answers into a new wording of the goal. The coroutine
 * builds a prompt from the record's goal and its question-and-answer history, sends it with a
 * reply schema, and takes one text from the first reply. When that text is absent the record's
 * goal is returned instead. The result is not stored here; the caller decides what to do with it.
 */
#include "velkor/goal/restate_goal.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/logging.hpp"
#include "platform/text/text.hpp"
#include "velkor/ai/ask_model.hpp"
#include "velkor/ai/llm.hpp"
#include "velkor/ai/model_call.hpp"
#include "velkor/checks/goal_helpers.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/enums.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/core/reply_schemas.hpp"

namespace velkor::restate_goal {

namespace logging = platform::runtime::logging;
namespace model_call = ai::model_call;
namespace text = platform::text;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view INSTRUCTIONS =
    "\n"
    "Rewrite a goal for a codebase change request, based on a series of questions and answers "
    "that clarified the goal.\n"
    "The rewritten goal must be comprehensive, clear and logical, and must integrate the "
    "information from the clarifications into a new, standalone goal description.\n"
    "Format it in Markdown so that it is easy to read and understand, with bullet points, and "
    "split it into sections where appropriate.\n"
    "\n"
    "Here is the original goal and the clarifications:\n"
    "\n"
    "# Original Goal\n";

// Opens a code fence that build_rewrite_prompt closes after the schema, so the two must be changed
// together.
constexpr std::string_view TASK =
    "\n\n# Task\n"
    "Rewrite the goal incorporating the clarifications.\n"
    "The output must be a valid JSON object that conforms to the schema below. Return the raw "
    "JSON only, without Markdown formatting or code blocks.\n"
    "\n"
    "```json\n";

}  // namespace

namespace detail {

std::string read_clarified_goal(const Json& reply, const std::string& fallback) {
  // A null pointer means that the member is absent, which is the one case for the fallback; a
  // member of the wrong kind raises an error instead.
  const Json* goal = model_call::reply_member(reply, "clarified_goal", model_call::ReplyKind::TEXT);
  return goal == nullptr ? fallback : goal->get<std::string>();
}

}  // namespace detail

std::string build_rewrite_prompt(env::App& app) {
  const auto issue = env::require_issue(app);
  // Without a history the section stays empty, but its heading is still written.
  const std::string clarifications = issue->clarification
                                         ? goal_helpers::print_clarification(*issue->clarification)
                                         : std::string();
  // The schema shown in the prompt comes from the same object that restate_goal passes as the
  // response format, so the two cannot drift apart.
  const std::string schema = text::dumps(reply_schemas::ClarifiedGoal.json_schema(), {.indent = 2});
  std::string prompt;
  prompt.reserve(INSTRUCTIONS.size() + issue->goal.size() + clarifications.size() + TASK.size() +
                 schema.size() + 32);
  prompt += INSTRUCTIONS;
  // Each rewrite starts from the original goal and the whole history, not from the previous
  // restatement. In round two the model therefore sees the first wording with the answers of both
  // rounds.
  prompt += issue->goal;
  prompt += "\n\n# Clarifications\n";
  prompt += clarifications;
  prompt += TASK;
  prompt += schema;
  prompt += "\n```\n";
  return prompt;
}

platform::runtime::Async<std::string> restate_goal(env::App& app) {
  const auto issue = env::require_issue(app);
  std::string prompt = build_rewrite_prompt(app);
  logging::debug("Prompt for restate_goal:\n{}", prompt);
  model_call::ModelParams params;
  params.response_format = &reply_schemas::ClarifiedGoal;
  auto models = ai::llm::get_llm_models(enums::LlmPurpose::RESTATE_GOAL,
                                        enums::ThinkingLevel::DEFAULT, issue->llm_family);
  const std::vector<Json> replies =
      co_await ai::ask_model::ask_model(models, std::move(prompt), std::move(params));
  // The fallback is the record's goal, not its clarified_goal.
  co_return detail::read_clarified_goal(model_call::first_reply(replies), issue->goal);
}

}  // namespace velkor::restate_goal
