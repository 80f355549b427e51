#include <exception>
#include <string>

#include "platform/runtime/async.hpp"
#include "platform/runtime/logging.hpp"
#include "velkor/ai/tools/verbose_message.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/goal_record.hpp"

namespace velkor::ai::tools::verbose_message {

namespace logging = platform::runtime::logging;

void show_line(std::string_view text, std::string_view style) noexcept {
  try {
    // The screen belongs to the loop thread; the line may come from a worker. The loop reaches
    // the application afresh when it gets to the line: the one that asked may be gone by then.
    platform::runtime::post_to_loop([line = std::string(text), style = std::string(style)] {
      try {
        env::get_app().print(line, style);
      } catch (const std::exception& e) {
        logging::debug("A tool's line could not be printed: {}", e.what());
      }
    });
  } catch (const std::exception& e) {
    logging::debug("A tool's line was skipped: {}", e.what());
  }
}

void verbose_message(env::App& app, std::string_view text) noexcept {
  try {
    auto record = app.issue();
    if (!record || !record->verbose) return;
    show_line(text);
  } catch (const std::exception& e) {
    logging::debug("verbose_message skipped: {}", e.what());
  }
}

}  // namespace velkor::ai::tools::verbose_message
