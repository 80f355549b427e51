/*
 * Asks a language model which points of the current goal are still unclear and hands back its
 * questions as JSON objects. The entry coroutine takes the goal record from the app, has
 * build_prompt join fixed instructions, goal, earlier answers and file contents into one text, and
 * awaits the model with a reply schema and three named tools. The first reply is reduced to plain
 * texts, and a closing question is added when there are any. The record is read here but not
 * written, so storing the answers is left to the caller.
 */
#include "velkor/goal/question_goal.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/logging.hpp"
#include "velkor/ai/ask_model.hpp"
#include "velkor/ai/llm.hpp"
#include "velkor/ai/model_call.hpp"
#include "velkor/checks/goal_helpers.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/enums.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/core/reply_schemas.hpp"

namespace velkor::question_goal {

namespace logging = platform::runtime::logging;
namespace model_call = ai::model_call;
using Json = nlohmann::ordered_json;

namespace {

// The text ends with the "# Goal" heading, so the goal itself must be the first thing appended
// after it. The empty array asked for when nothing is unclear becomes the empty result on which
// the question rounds stop.
constexpr std::string_view INSTRUCTIONS =
    "\n"
    "You are a coding assistant. Your task is to help clarify a user's stated goal for changes to "
    "a codebase.\n"
    "\n"
    "Here's the information that will be provided:\n"
    "\n"
    "    - Goal: the goal the user wants to achieve.\n"
    "\n"
    "    - Clarification History (if any): the questions asked earlier and the user's answers.\n"
    "\n"
    "    - Relevant Files Manifest: a list of the files related to the task.\n"
    "\n"
    "    - Contents of Relevant Files: the full contents of those files.\n"
    "\n"
    "Follow the instructions below to complete your task:\n"
    "\n"
    "    - Assess the goal. If anything in it is ambiguous or missing, generate questions whose "
    "answers would clarify what code changes are needed. If the goal is clear, ask no "
    "questions.\n"
    "\n"
    "    - You have access to the following tools to help you complete your task:\n"
    "        - `fetch_summaries`: To get summaries of files.\n"
    "        - `view_file`: To read the contents of a file.\n"
    "        - `safe_shell`: To explore the file system.\n"
    "        - `final_response`: To generate your final response.\n"
    "\n"
    "    - *DO NOT* use any tools not listed above.\n"
    "\n"
    "    - For files that may be relevant, first get their summaries with `fetch_summaries`. Read "
    "a file with `view_file` only when you need to study its contents.\n"
    "\n"
    "    - Use `safe_shell` for shell commands such as grep, find and tree to explore the file "
    "system and search file contents. Not every command is allowed; the tool's description says "
    "which ones are.\n"
    "\n"
    "    - The user has no intimate knowledge of the codebase and is not a developer. Ask nothing "
    "that needs coding knowledge or an understanding of how the code works internally; ask about "
    "the changes in behaviour or functionality that the user wants.\n"
    "\n"
    "    - Ask nothing whose answer can be found in the information provided or by reading a "
    "file.\n"
    "\n"
    "    - Do not repeat a question, and do not ask one that is very like an earlier one.\n"
    "\n"
    "    - Ask about one aspect per question; split a question with several parts into separate "
    "questions.\n"
    "\n"
    "    - Whenever possible, phrase a question so that a one-word answer suffices, and put the "
    "options in brackets at its end. For example:\n"
    "        - \"Should the button have a border? (yes/no)\"\n"
    "        - \"Should emails be accepted as usernames? (accept/reject)\"\n"
    "\n"
    "    - If an earlier answer says that the user wants no more questions, ask none.\n"
    "\n"
    "    - Complete the task by calling the `final_response` tool and returning its output. When "
    "you have no questions, call `final_response` with an empty array.\n"
    "\n"
    "Here's the context:\n"
    "\n"
    "# Goal\n";

}  // namespace

namespace detail {

// An absent member and an empty list both come out as no questions, so the caller need not tell
// them apart.
std::vector<std::string> read_questions(const Json& reply) {
  return model_call::reply_texts(reply, "questions");
}

}  // namespace detail

std::string build_prompt(env::App& app) {
  const auto issue = env::require_issue(app);
  const std::string manifest = goal_helpers::gen_files_manifest(issue->files);
  const std::string contents =
      goal_helpers::get_multi_file_contents(issue->files, app.project_root);
  std::string history;
  // The history is unset until the question rounds start, and set but empty during the first of
  // them. Both tests are needed: the first guards the dereference, the second keeps a bare heading
  // out of the prompt.
  if (issue->clarification && !issue->clarification->empty())
    history = "# Clarification History\n\n" +
              goal_helpers::print_clarification(*issue->clarification) + "\n\n";
  std::string prompt;
  // The 256 covers the headings, separators and closing task, which the sum leaves out. It only
  // spares reallocations, so a longer heading would still come out whole.
  prompt.reserve(INSTRUCTIONS.size() + issue->goal.size() + history.size() + manifest.size() +
                 contents.size() + 256);
  prompt += INSTRUCTIONS;
  // This is the goal as first stated, not clarified_goal; what the user has answered since reaches
  // the model through the history that follows.
  prompt += issue->goal;
  prompt += "\n\n";
  // Brings its own heading and trailing blank line, so an empty history adds nothing here.
  prompt += history;
  prompt += "\n\n# Relevant Files Manifest\n";
  prompt += manifest;
  prompt += "\n\n# Contents of Relevant Files\n\n";
  prompt += contents;
  prompt +=
      "\n\n# Task Completion\nCall the `final_response` tool and return its output to complete "
      "your task.\n";
  return prompt;
}

platform::runtime::Async<std::vector<Json>> question_goal(env::App& app) {
  const auto issue = env::require_issue(app);
  std::string prompt = build_prompt(app);
  // Must come before the model call, which moves the prompt away.
  logging::debug("Prompt for question_goal:\n{}", prompt);
  model_call::ModelParams params;
  // Passed by address, so the schema object has to outlive the awaited call.
  params.response_format = &reply_schemas::Questions;
  params.tools = std::vector<std::string>{"fetch_summaries", "view_file", "safe_shell"};
  auto models = ai::llm::get_llm_models(enums::LlmPurpose::QUESTION_GOAL,
                                        enums::ThinkingLevel::DEFAULT, issue->llm_family);
  const std::vector<Json> replies =
      co_await ai::ask_model::ask_model(models, std::move(prompt), std::move(params));
  // Further replies are ignored; the first alone decides what is asked.
  std::vector<std::string> texts = detail::read_questions(model_call::first_reply(replies));
  // Two questions from the model become three, while none stays none. Adding the closing question
  // unconditionally would mean the result is never empty and the rounds would run to their limit.
  if (!texts.empty()) texts.emplace_back(LAST_QUESTION);
  std::vector<Json> questions;
  questions.reserve(texts.size());
  // The double braces matter: the JSON library turns a list of pairs that begin with a string into
  // an object, here {"question": text}. The texts are moved out, so they must not be read
  // afterwards.
  for (auto& q : texts) questions.push_back(Json{{"question", std::move(q)}});
  co_return questions;
}

}  // namespace velkor::question_goal
