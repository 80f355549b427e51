/*
 * Runs the initialisation of a project as one sequence: sign-in and balance checks, default
 * config, .gitignore entry, a scan the user confirms, then the summaries. Results pass from step
 * to step through the shared application object, so the order matters: the config is loaded and
 * the tree stored before the steps that follow are handed that object. Errors are caught at the
 * top, shown, logged and tracked but not thrown on, while a cancellation is. Either way, input is
 * enabled again before the coroutine ends.
 */
#include "velkor/codebase/prepare_codebase.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "platform/misc/confined_files.hpp"
#include "platform/misc/misc.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/text/text.hpp"
#include "velkor/ai/tools/shown_command.hpp"
#include "velkor/backend/analytics.hpp"
#include "velkor/backend/balance.hpp"
#include "velkor/codebase/scan_codebase.hpp"
#include "velkor/codebase/summarise_codebase.hpp"
#include "velkor/codebase/write_default_config.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/codebase_types.hpp"
#include "velkor/utils/codebase_tree.hpp"
#include "velkor/utils/project_files.hpp"

namespace velkor::prepare_codebase {

namespace fs = std::filesystem;
namespace logging = platform::runtime::logging;
namespace misc = platform::misc;
namespace rt = platform::runtime;
namespace text = platform::text;
namespace shown_command = ai::tools::shown_command;

namespace {

constexpr std::string_view ENTRY = ".velkor/";
// Least width of the count column. A longer number is printed in full and shifts what follows it.
constexpr std::size_t COUNT_WIDTH = 5;

std::string spaces(std::size_t n) {
  return std::string(n, ' ');
}

// Success only when every selected file has its summary stored; otherwise how many have, and
// when none has, why, as a failure of the initialisation.
void report_summaries(env::App& app, const summarise_codebase::SummariesOutcome& outcome) {
  // Holds also when there was nothing to summarise, since only failures are counted here.
  if (outcome.failed == 0) {
    app.print("\nCodebase initialised successfully!", "green");
    analytics::track_init_success(app.user_id);
  } else if (outcome.summarised > 0) {
    app.print("\n" + outcome.shortfall(), "yellow");
    // A partial result is tracked as a success, although the user sees the shortfall in yellow.
    analytics::track_init_success(app.user_id);
  } else {
    app.print("\n" + outcome.shortfall(), "red");
    analytics::track_init_failure(app.user_id, outcome.first_error);
  }
}

}  // namespace

namespace detail {

// The key runs from the first dot after any leading dots, so "src/app.test.ts" gives ".test.ts"
// and ".eslintrc.json" gives ".json". Names such as ".gitignore" and "Makefile" have no such dot
// and share the "(no ext.)" key.
std::string extension_key(std::string_view path) {
  std::string_view name =
      path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  const std::size_t start = name.find_first_not_of('.');
  if (start == std::string_view::npos) return "(no ext.)";
  name.remove_prefix(start);
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return "(no ext.)";
  return std::string(name.substr(dot));
}

// Lays the counts out two to a line, filled left to right and then down. An empty list gives an
// empty string.
std::string count_table(const std::vector<std::string>& all_files) {
  std::vector<std::pair<std::string, std::size_t>> rows;
  std::unordered_map<std::string, std::size_t> position;
  for (const auto& path : all_files) {
    std::string key = extension_key(path);
    // Maps each key to its row index. The map makes its own copy of the key, so the original can
    // be moved into the new row afterwards.
    auto [it, fresh] = position.try_emplace(key, rows.size());
    if (fresh) rows.emplace_back(std::move(key), 0);
    ++rows[it->second].second;
  }
  // Largest count first; equal counts keep first-seen order.
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    // std::sort does not keep the order of equal elements, so ties are decided by the original
    // index.
    return rows[a].second != rows[b].second ? rows[a].second > rows[b].second : a < b;
  });
  std::vector<std::pair<std::string, std::size_t>> sorted;
  // Each index occurs once in the order, so no row is moved from twice.
  for (const std::size_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, text::length(row.first));
  // Pads the name on the right and the number on the left. With a width of 5, ".py" and 12 take 5
  // + 1 + 5 = 11 columns. An index past the end gives blanks of the same width, which fills the
  // second column when the number of rows is odd.
  auto cell = [&](std::size_t i) {
    if (i >= rows.size()) return spaces(width + 1 + COUNT_WIDTH);
    const auto& [key, count] = rows[i];
    const std::string number = std::to_string(count);
    // The minimum keeps the unsigned subtraction from wrapping round when a number has more than
    // five digits.
    return key + spaces(width - text::length(key)) + " " +
           spaces(COUNT_WIDTH - std::min(COUNT_WIDTH, number.size())) + number;
  };
  std::string out;
  for (std::size_t i = 0; i < rows.size(); i += 2) {
    if (i > 0) out += '\n';
    out += "  " + cell(i) + spaces(8) + cell(i + 1);
  }
  return out;
}

// Adds the entry once to an existing .gitignore. Read and write errors are thrown and end the
// initialisation, while a link out of the project is only logged.
void update_gitignore(env::App& app) {
  // For messages only. Reading and writing use the resolved target.
  const fs::path shown = app.project_root / ".gitignore";
  const fs::path root = summarise_codebase::detail::real_or_given(app.project_root);
  misc::ConfinedPath place;
  try {
    place = misc::resolve_confined(root, ".gitignore");
  } catch (const misc::PathError&) {
    logging::info("Not updating .gitignore: its link leads outside the project.");
    return;
  }
  std::string content;
  try {
    // Strict UTF-8: a file that does not decode is an error, as the platform's text read is.
    content = misc::read_text(place.target, shown.string());
  } catch (const rt::FileError& e) {
    if (e.errnum() == ENOENT) return;  // no .gitignore: none is created
    throw;
  }
  // A plain substring test, so a line like "/.velkor/" also counts and a second run adds nothing.
  if (content.find(ENTRY) != std::string::npos) return;
  std::string addition;
  // Without this, a last line "build" with no line end would become "build.velkor/".
  if (!content.empty() && content.back() != '\n') addition += '\n';
  addition += ENTRY;
  addition += '\n';
  // No O_CREAT, so a file removed since the read is an error and is not made anew. O_APPEND writes
  // at the current end of the file, and O_NONBLOCK keeps the open from waiting if the target has
  // become a FIFO.
  const int fd = ::open(place.target.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw rt::FileError(errno, shown.string());
  // Taken before the first write, as its size is what the file is cut back to after a failure.
  struct stat before{};
  if (::fstat(fd, &before) != 0) {
    // Saved first, because close may change errno.
    const int err = errno;
    ::close(fd);
    throw rt::FileError(err, shown.string());
  }
  // A short write is followed by another, which says why it stopped (a full disk, a size limit);
  // a part of the line that got in is taken out again.
  int err = 0;
  std::size_t done = 0;
  while (done < addition.size() && err == 0) {
    // Continues after the bytes already written. An interrupted call leaves err at 0 and is tried
    // again, and a write of zero bytes counts as an error so that the loop cannot spin for ever.
    const ssize_t written = ::write(fd, addition.data() + done, addition.size() - done);
    if (written > 0)
      done += static_cast<std::size_t>(written);
    else if (written == 0)
      err = EIO;
    else if (errno != EINTR)
      err = errno;
  }
  // Cuts back only if some bytes got in. If that fails too, it is just logged, and the write error
  // is still the one thrown below.
  if (err != 0 && done > 0 && ::ftruncate(fd, before.st_size) != 0) {
    logging::warning("Could not take the part of a line out of {} again: {}", shown.string(),
                     rt::errno_text(errno));
  }
  ::close(fd);
  // Thrown after the close, so the descriptor is not leaked.
  if (err != 0) throw rt::FileError(err, shown.string());
  app.print("\nAdded " + std::string(ENTRY) + " to .gitignore", "default");
}

}  // namespace detail

void print_file_counts(env::App& app, const std::vector<std::string>& all_files) {
  app.print("\n" + std::to_string(all_files.size()) + " files found in `" +
                fs::absolute(fs::current_path()).string() + "`",
            "green");
  app.print("\nFile counts by extension:\n", "default");
  app.print(detail::count_table(all_files), "default");
  app.print(
      "\nEdit the ignore list in `.velkor/config.json` to exclude unnecessary files/directories. "
      "Re-count after editing the config file.",
      "yellow");
}

// Returns only once the user has answered "y". Each other answer scans again, so changes on disk
// show up in the next count, and the tree returned is the one whose counts the user last saw.
rt::Async<env::CodebaseTree> prompt_file_analysis(env::App& app) {
  app.print(
      "\nvelkor will now analyse your codebase, this one-off process will boost speed and reduce "
      "costs going forwards.",
      "blue");
  for (;;) {
    // On the pool, so the spinner and Ctrl+R stay live; a cancelled wait drops the scan's result.
    env::CodebaseTree tree =
        co_await rt::to_thread([&app] { return scan_codebase::scan_codebase(app); });
    print_file_counts(app, utils::get_all_files(tree));
    // The same text goes to expect_an_answer and to get_choice, so both name one reason for
    // waiting.
    const std::string reason(FILE_COUNT_NEEDS_AN_ANSWER);
    app.expect_an_answer(reason);
    app.print("\nDo you want to proceed?", "default");
    app.print("  (Y) Proceed", "green");
    app.print("  (N) Re-count", "red");
    app.print("\nCtrl+R to reset", "default");
    const std::string choice = co_await app.get_choice({}, reason);
    shown_command::print_answer(app, text::upper(choice));
    // Compared in lower case. The upper-case form is only for showing the answer.
    if (choice == "y") {
      app.disable_input("Analysing codebase");
      co_return tree;
    }
    app.disable_input("Recounting");
  }
}

rt::Async<void> prepare_codebase(env::App& app) {
  // The handlers only note what happened, and the reporting follows after them, so every path
  // reaches the one enable_input call below.
  bool cancelled = false;
  std::exception_ptr failure;
  try {
    app.disable_input("Initialising codebase");
    // Both the user id and the token must be present and not empty.
    const bool signed_in = app.user_id && !app.user_id->empty() && app.firebase_id_token &&
                           !app.firebase_id_token->empty();
    if (!signed_in) {
      app.print("\nYou must be logged in to execute /init command.", "red");
    } else if (const balance::Gate gate = co_await balance::balance_gate(app);
               gate != balance::Gate::GO_ON) {
      // The gate's message is shown by report_stop, whose result decides whether a low balance is
      // tracked.
      if (balance::report_stop(app, gate)) analytics::track_low_balance(app.user_id);
    } else {
      // Written before the load on the next line, so that a first run finds a config to read.
      write_default_config::write_default_config(app);
      app.project_config = utils::load_project_config();
      detail::update_gitignore(app);
      // Stored before the summaries start, since that step is given nothing but the application
      // object.
      app.codebase_structure = co_await prompt_file_analysis(app);
      app.disable_input("Analysing codebase");
      const auto outcome = co_await summarise_codebase::summarise_codebase(app);
      // Set even if some files failed, so the summaries that were made can be used. An exception
      // before this line leaves the earlier ones in place.
      app.codebase_summaries = outcome.summaries;
      report_summaries(app, outcome);
    }
  } catch (const rt::Cancelled&) {
    cancelled = true;
  } catch (...) {
    failure = std::current_exception();
  }
  // A failure ends here: it is shown, logged and tracked, and the coroutine then finishes
  // normally, so a caller learns of it only through the application.
  if (failure) {
    const std::string reason = rt::error_text(failure);
    app.print("\nError initialising codebase: " + reason, "red");
    logging::log_exception(logging::Level::ERROR, failure,
                           "Error during codebase initialisation: {}", reason);
    analytics::track_init_failure(app.user_id, reason);
  }
  app.enable_input();
  // Thrown only after input is enabled again, so that a reset does not leave the prompt locked. A
  // cancellation is neither printed nor tracked as a failure.
  if (cancelled) throw rt::Cancelled{};
}

}  // namespace velkor::prepare_codebase
