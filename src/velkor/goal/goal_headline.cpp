// The commit headline.

#include "velkor/goal/goal_headline.hpp"

#include <exception>

#include "platform/misc/misc.hpp"
#include "platform/runtime/errors.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/text/text.hpp"
#include "velkor/ai/ask_model.hpp"
#include "velkor/ai/llm.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/enums.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/goal/directives.hpp"

namespace velkor::goal_headline {

namespace logging = platform::runtime::logging;
using Json = nlohmann::ordered_json;

std::string build_one_line_goal_prompt(std::string_view processed_goal) {
  std::string prompt =
      "\n"
      "You are an assistant that writes very short, single-line summaries of what a user wants\n"
      "done, for commit messages. Capture the heart of the goal in plain, readable words that\n"
      "fit the first line of a commit message.\n"
      "\n"
      "Constraints:\n"
      "\n"
      "  - The summary should be 80 characters or less.\n"
      "\n"
      "  - The summary should be a continuous single line.\n"
      "\n"
      "Here is the goal to summarize:\n"
      "\n"
      "```\n";
  // The goal goes in verbatim between the two fence lines, with no escaping or shortening.
  prompt += processed_goal;
  // The leading newline ends the goal's last line, so the closing fence starts on a line of its
  // own even though the stripped goal has no trailing newline.
  prompt +=
      "\n```\n"
      "\n"
      "Please provide only the single-line summary, nothing else.\n";
  return prompt;
}

namespace detail {

std::string strip_all_directives(std::string_view text) {
  return directives::strip_all_directives(text);
}

std::string choose_headline(const std::vector<Json>& replies, const std::string& processed,
                            const std::string& original) {
  try {
    // The emptiness test must come first, since front() on an empty vector is undefined behaviour.
    if (replies.empty() || !platform::misc::truthy(replies.front())) {
      logging::warning("LLM did not return a valid summary. Using processed goal.");
      return processed;
    }
    // Thrown to reach the handler below, which logs it and returns `original`, not `processed`.
    if (!replies.front().is_string())
      throw platform::runtime::ValueError("The model's reply is not text.");
    const std::string& reply = replies.front().get_ref<const std::string&>();
    logging::info("Generated one-line goal: {}", reply);
    std::string summary = platform::text::strip(reply);
    // A reply of only spaces or newlines gets past the checks above and is caught here, once
    // trimming has emptied it.
    if (!summary.empty()) return summary;
    logging::warning(
        "LLM returned an empty or invalid summary after optimization. Using processed goal.");
    return processed;
  } catch (const std::exception& e) {
    logging::error("Error calling LLM for one-line goal summary: {}", e.what());
    return original;
  }
}

}  // namespace detail

platform::runtime::Async<std::string> goal_headline(env::App& app) {
  const auto record = env::require_issue(app);
  const std::string original = record->goal;
  // A non-empty clarified goal is summarised in place of the first wording. `original` stays the
  // unclarified goal, directives included, and is what the failure paths below return.
  const std::string& to_summarise = record->clarified_goal && !record->clarified_goal->empty()
                                        ? *record->clarified_goal
                                        : original;
  const std::string processed = detail::strip_all_directives(to_summarise);
  // A goal made only of directives leaves nothing to summarise, so no model is asked.
  if (processed.empty()) {
    logging::warning("Processed goal is empty. Using original goal.");
    co_return original;
  }

  std::string prompt;
  // Tells a built prompt from a failed one once the handler has ended; an empty `prompt` alone
  // would not say why it is empty.
  bool built = false;
  try {
    prompt = build_one_line_goal_prompt(processed);
    built = true;
  } catch (const std::exception& e) {
    logging::exception("Error building prompt for one-line goal summary: {}", e.what());
  }
  if (!built) co_return original;

  std::vector<Json> replies;
  bool answered = false;
  try {
    // Choosing the models is inside the try as well, so a failure there falls back just like a
    // failed call.
    const auto models = ai::llm::get_llm_models(enums::LlmPurpose::ONE_LINE_GOAL,
                                                enums::ThinkingLevel::DEFAULT, record->llm_family);
    // The prompt is moved into the call and must not be used afterwards.
    replies = co_await ai::ask_model::ask_model(models, std::move(prompt));
    answered = true;
  } catch (const std::exception& e) {
    logging::error("Error calling LLM for one-line goal summary: {}", e.what());
  }
  if (!answered) co_return original;
  // Reached only when the call returned; an empty reply list is still possible and is handled
  // there with the processed goal.
  co_return detail::choose_headline(replies, processed, original);
}

}  // namespace velkor::goal_headline
