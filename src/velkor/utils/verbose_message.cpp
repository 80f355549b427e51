#include <exception>
#include <string>

#include "platform/runtime/async.hpp"
#include "platform/runtime/logging.hpp"
#include "velkor/core/env.hpp"
#include "velkor/utils/verbose_message.hpp"

namespace velkor::utils {

namespace logging = platform::runtime::logging;

void verbose_message(std::string_view text) noexcept {
  try {
    auto record = env::get_app().issue();
    if (!record || !record->verbose) return;
    // The screen belongs to the loop thread; the line may come from a worker.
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

}  // namespace velkor::utils
