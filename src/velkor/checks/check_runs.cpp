/*
 * Judges a check by running its command again once a repair has finished, and words the failure
 * that the goal's outcome keeps. The run's error and exit status choose between passed, not run
 * and still failing; a repair's claim of success changes only what is printed and noted, not the
 * verdict. A repair that could not run takes a separate path that starts no command and reuses
 * lines the caller took from the earlier run.
 */
#include "velkor/checks/check_runs.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "platform/runtime/logging.hpp"
#include "platform/text/text.hpp"
#include "velkor/checks/goal_helpers.hpp"
#include "velkor/core/app.hpp"

namespace velkor::check_runs {

std::string last_lines(const utils::ShellResult& result, std::string_view subject) {
  constexpr std::size_t LINES = 5;
  constexpr std::int64_t WIDTH = 300;
  // One stream is quoted, never a mix: a single non-blank character on standard error hides all of
  // standard output.
  const bool quiet = platform::text::strip(result.stderr_text).empty();
  std::vector<std::string> kept;
  for (const auto& line :
       platform::text::splitlines(quiet ? result.stdout_text : result.stderr_text))
    if (!platform::text::strip(line).empty()) kept.push_back(line);
  if (kept.empty()) {
    return std::string(subject) + " exited with status " +
           (result.returncode ? std::to_string(*result.returncode) : std::string("unknown")) +
           " and printed nothing.";
  }
  // With 8 kept lines the loop starts at index 3 and shows 3 to 7; with 4 it starts at 0, because
  // the unsigned subtraction would wrap.
  const std::size_t from = kept.size() > LINES ? kept.size() - LINES : 0;
  std::string out = std::string(subject) + "'s last lines:";
  for (std::size_t i = from; i < kept.size(); ++i) {
    std::string line = platform::text::rstrip(kept[i]);
    if (static_cast<std::int64_t>(platform::text::length(line)) > WIDTH)
      line = platform::text::slice(line, 0, WIDTH) + "...";
    out += "\n  " + line;
  }
  return out;
}

std::string contradicted(const std::string& result, std::string_view note) {
  return result + "\n" + std::string(note);
}

env::CheckResult repair_not_run(env::App& app, std::string_view repair, std::string_view error,
                                const std::string& check_lines) {
  platform::runtime::logging::warning("The {} repair could not run: {}", repair, error);
  const std::string line = goal_helpers::repair_not_run_line(repair, error);
  app.print("\n" + line, "red");
  return env::CheckResult::failed(check_lines + "\n" + line);
}

namespace {

// "The build" for "the build".
std::string capitalised(std::string_view subject) {
  std::string out(subject);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z')
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

}  // namespace

platform::runtime::Async<env::CheckResult> run_again(env::App& app, const std::string& command,
                                                     bool claimed, const RunAgain& texts) {
  const utils::ShellResult again = co_await utils::run_shell_command(command);
  env::CheckResult result;
  // A run with neither an error nor an exit status does not compare equal to 0, so it ends in the
  // last branch as a failure.
  if (again.error) {
    app.print(texts.not_run_line, "red");
    result = env::CheckResult::failed(std::string(texts.not_run_result));
  } else if (again.returncode == 0) {
    if (!claimed) app.print(texts.passed_line, "green");
    co_return env::CheckResult::passed();
  } else {
    app.print("\n" + capitalised(texts.subject) + " still fails after the repair.", "red");
    result = env::CheckResult::failed(last_lines(again, texts.subject));
  }
  // A pass has already returned, so the note is joined only to a failure.
  if (claimed) {
    result.last_result =
        contradicted(result.last_result,
                     capitalised(texts.subject) +
                         " ran again after the repair, although the repair answered SUCCESS.");
  }
  co_return result;
}

}  // namespace velkor::check_runs
