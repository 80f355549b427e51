#include <exception>
#include <string>

#include "platform/runtime/async.hpp"
#include "platform/runtime/logging.hpp"
#include "velkor/ai/tools/verbose_message.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/goal_record.hpp"

namespace velkor::ai::tools::verbose_message {

namespace logging = platform::runtime::logging;

void verbose_message(env::App& app, std::string_view text) noexcept {
  try {
    auto record = app.issue();
    if (!record || !record->verbose) return;
    // The screen belongs to the loop thread; the line may come from a worker. The loop reaches
    // the application afresh when it gets to the line: the one that asked may be gone by then.
    platform::runtime::post_to_loop([line = std::string(text)] {
      try {
        env::get_app().print(line);
      } catch (const std::exception& e) {
        logging::debug("verbose_message could not print: {}", e.what());
      }
    });
  } catch (const std::exception& e) {
    logging::debug("verbose_message skipped: {}", e.what());
  }
}

}  // namespace velkor::ai::tools::verbose_message
