#pragma once
// Sets up the process-wide logger: silent unless VELKOR_DEV_ENV says "true" (any case), and then
// appending to VELKOR_DIR/log.txt, never through a link there (a repository can ship one): such a
// link is the set-up's failure line. Nothing ever reaches the terminal.

#include <string_view>

#include "platform/runtime/logging.hpp"

namespace velkor::logger {

inline constexpr std::string_view DEFAULT_FORMAT = "%(asctime)s [%(levelname)s] %(message)s";
inline constexpr std::string_view DEFAULT_DATE_FORMAT = "%H:%M:%S";

// Never raises: a failure is one line on standard error and leaves the logger without a
// destination. Run it before other threads start.
void setup_logging(
    platform::runtime::logging::Level level = platform::runtime::logging::Level::DEBUG,
    std::string_view fmt = DEFAULT_FORMAT, std::string_view datefmt = DEFAULT_DATE_FORMAT) noexcept;

namespace detail {
// setup_logging with the log directory given (VELKOR_DIR in the real call).
void setup_logging_in(std::string_view directory, platform::runtime::logging::Level level,
                      std::string_view fmt, std::string_view datefmt) noexcept;
}  // namespace detail

}  // namespace velkor::logger
