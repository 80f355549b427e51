#pragma once
// The process-wide logger: the only way modules write log records.
//
// One spdlog logger serves the whole process. It starts silent (no destination, level off) at
// first use and is also spdlog's default logger, so no record, not even a direct spdlog call,
// can reach the terminal. The threshold test comes first: a dropped record formats nothing.
// Text from outside always goes in as an argument, never as the format string.

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace velkor::platform::runtime::logging {

enum class Level { DEBUG, INFO, WARNING, ERROR, CRITICAL };

// The level's name in log lines: "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
std::string_view level_name(Level level) noexcept;

namespace detail {
spdlog::logger* create_logger();
// Never destroyed, so a worker's late record cannot touch a destroyed logger.
inline spdlog::logger& instance() {
  static spdlog::logger* const logger = create_logger();
  return *logger;
}
constexpr spdlog::level::level_enum to_spdlog(Level level) noexcept {
  switch (level) {
    case Level::DEBUG:
      return spdlog::level::debug;
    case Level::INFO:
      return spdlog::level::info;
    case Level::WARNING:
      return spdlog::level::warn;
    case Level::ERROR:
      return spdlog::level::err;
    case Level::CRITICAL:
      return spdlog::level::critical;
  }
  return spdlog::level::critical;
}
// Writes one formatted record, followed by the trace lines of `error` when it is set.
void write(Level level, std::string_view message, const std::exception_ptr& error);
}  // namespace detail

inline bool enabled(Level level) noexcept {
  return detail::instance().should_log(detail::to_spdlog(level));
}

template <class... Args>
void log(Level level, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level)) return;
  detail::write(level, fmt::format(format, std::forward<Args>(args)...), nullptr);
}

// A record carrying an error: its message is followed by the error's trace lines.
template <class... Args>
void log_exception(Level level, const std::exception_ptr& error, fmt::format_string<Args...> format,
                   Args&&... args) {
  if (!enabled(level)) return;
  detail::write(level, fmt::format(format, std::forward<Args>(args)...), error);
}

template <class... Args>
void debug(fmt::format_string<Args...> format, Args&&... args) {
  log(Level::DEBUG, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(fmt::format_string<Args...> format, Args&&... args) {
  log(Level::INFO, format, std::forward<Args>(args)...);
}
template <class... Args>
void warning(fmt::format_string<Args...> format, Args&&... args) {
  log(Level::WARNING, format, std::forward<Args>(args)...);
}
template <class... Args>
void error(fmt::format_string<Args...> format, Args&&... args) {
  log(Level::ERROR, format, std::forward<Args>(args)...);
}
template <class... Args>
void critical(fmt::format_string<Args...> format, Args&&... args) {
  log(Level::CRITICAL, format, std::forward<Args>(args)...);
}
// An error record with the trace of the exception being handled (call inside a catch block).
template <class... Args>
void exception(fmt::format_string<Args...> format, Args&&... args) {
  log_exception(Level::ERROR, std::current_exception(), format, std::forward<Args>(args)...);
}
// A warning record with the trace of the exception being handled.
template <class... Args>
void warning_exception(fmt::format_string<Args...> format, Args&&... args) {
  log_exception(Level::WARNING, std::current_exception(), format, std::forward<Args>(args)...);
}

// The trace lines of an error: "<Kind>: <message>" for the error, then "Caused by: <Kind>:
// <message>" for each cause, outermost first, joined by "\n". Kind is the error kind's name, the
// demangled type of another std::exception, "Cancelled", or "unknown exception".
std::string trace_lines(const std::exception_ptr& error);

// ---- configuration (before other threads start; not safe against concurrent records) ----

// Detaches every destination; a file destination closes its file once released.
void remove_sinks();
void set_level(Level level);
// Drops every record, whatever its level (one step above critical).
void set_off();
// A destination that discards every record.
void add_null_sink();
// The line formatter of the log file. `fmt` supports exactly %(asctime)s, %(levelname)s,
// %(message)s and %%; asctime is strftime(datefmt) of the record's local time. Any other field
// raises ValueError "Unsupported log format field: <field>". A line ends with "\n".
std::unique_ptr<spdlog::formatter> make_formatter(std::string_view fmt, std::string_view datefmt);
// Appends records to `path` (created with mode 0666 before the umask, never truncated), each
// record with one write. FileError when the file cannot be opened; ValueError for a bad `fmt`.
void add_file_sink(const std::string& path, Level level, std::string_view fmt,
                   std::string_view datefmt);
// The same on a file the caller opened for appending; the destination owns `fd` from the call
// on (closed also when the call fails).
void add_file_sink(int fd, Level level, std::string_view fmt, std::string_view datefmt);
// Attaches any destination (tests capture records this way).
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);

}  // namespace velkor::platform::runtime::logging
