/*
 * Runs the shell text built for a command and gives back one indented JSON record, whether the
 * command ran or not. A text longer than the system limit becomes an error record without a
 * process being started, and no progress line is shown for it. Otherwise the run's result is
 * converted to JSON, announced in one progress line and returned as text.
 */
#include <cstddef>
#include <string>
#include <utility>

#include "platform/misc/misc.hpp"
#include "platform/runtime/errors.hpp"
#include "platform/runtime/thread.hpp"
#include "platform/text/text.hpp"
#include "velkor/ai/tools/shell_policy.hpp"
#include "velkor/ai/tools/tool_catalog.hpp"
#include "velkor/ai/tools/tool_support.hpp"
#include "velkor/ai/tools/verbose_message.hpp"
#include "velkor/core/app.hpp"
#include "velkor/utils/shell_command.hpp"

namespace velkor::ai::tools::tool_support {

namespace rt = platform::runtime;
namespace text = platform::text;

namespace {

std::string count_text(std::size_t n) {
  return text::format_fixed(static_cast<double>(n), 0, true);
}

// An absent key counts as false, so a record may leave out either failure flag.
bool flag(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && platform::misc::truthy(*it);
}

// The reference points into `record`, so it must not outlive it.
const Json& member(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) throw rt::KeyError(text::repr(key));
  return *it;
}

// A progress line shows a value's text form: a text unchanged, anything else as JSON.
std::string text_form(const Json& v) {
  return v.is_string() ? v.get<std::string>() : text::dumps(v);
}

std::string result_text(const Json& record) {
  return text::dumps(record, {.indent = 2});
}

}  // namespace

std::string process_shell_output(env::App& app, const Json& output) {
  if (!output.is_object()) throw rt::ValueError("the run record must be a mapping");
  // A nonzero return code alone does not take this branch: such a run is still announced as
  // executed.
  if (flag(output, "timed_out") || flag(output, "error")) {
    verbose_message::verbose_message(app, text_form(member(output, "stderr")));
  } else {
    verbose_message::verbose_message(
        app, "Executed shell command: `" + text_form(member(output, "command")) + "`");
  }
  return result_text(output);
}

std::string shell_error(std::string_view command, std::string_view err_msg) {
  Json record = Json::object();
  record["command"] = text::repair_utf8(command);
  record["stdout"] = "";
  record["stderr"] = text::repair_utf8(err_msg);
  // Null rather than a number, since no process ended with a code.
  record["returncode"] = nullptr;
  record["error"] = true;
  return result_text(record);
}

// The strings are taken by value because the coroutine suspends and may outlive the caller's
// arguments; `app` is a reference and must stay alive until the end.
platform::runtime::Async<std::string> run_model_command(env::App& app, std::string command,
                                                        std::string run_text) {
  // The PATH check reads the disk, so it runs on the pool.
  auto environment =
      co_await rt::to_thread([root = app.project_root] { return model_command_environment(root); });
  // Refused before the start, where the shell would only say "Argument list too long".
  if (const std::size_t limit = utils::shell_command_limit(environment); run_text.size() > limit)
    co_return shell_error(
        command, "BLOCKED: The command as it would run is " + count_text(run_text.size()) +
                     " bytes, more than the " + count_text(limit) +
                     " that the system lets one command line hold (a wildcard counts as the names "
                     "it matches). It was not run. Send shorter commands, or name fewer files at a "
                     "time.");
  // Both moves come after the size check, which still needs the environment and the text. A text
  // of exactly the limit gets here.
  auto result = co_await utils::run_shell_command(std::move(run_text), tool_catalog::SHELL_TIMEOUT,
                                                  std::move(environment), model_command_unset());
  // The record shows the command as it was sent, not the quoted and expanded text that ran.
  result.command = text::repair_utf8(command);
  co_return process_shell_output(app, utils::to_json(result));
}

}  // namespace velkor::ai::tools::tool_support
