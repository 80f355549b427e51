#include "velkor/app/logger.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string>

#include "platform/runtime/errors.hpp"
#include "velkor/core/env.hpp"

namespace velkor::logger {

namespace logging = platform::runtime::logging;

namespace {

// No letter but ASCII lower-cases to t, r, u or e, so this equals Python's lower() == "true".
bool developer_mode() {
  const char* value = std::getenv("VELKOR_DEV_ENV");
  const std::string_view text = value == nullptr ? "" : value;
  constexpr std::string_view expected = "true";
  if (text.size() != expected.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != expected[i]) return false;
  }
  return true;
}

void report(std::string line) noexcept {
  line += '\n';
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;  // nowhere left to report to
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string join_path(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace

void detail::setup_logging_in(std::string_view directory, logging::Level level,
                              std::string_view fmt, std::string_view datefmt) noexcept {
  try {
    logging::remove_sinks();
    if (!developer_mode()) {
      logging::add_null_sink();
      logging::set_off();
      return;
    }
    logging::set_level(level);
    const std::string dir(directory);
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) {
      try {
        env::make_dirs(dir);
      } catch (const std::exception& e) {
        report("Error creating log directory " + dir + ": " + e.what());
        return;
      }
    }
    const std::string path = join_path(dir, "log.txt");
    try {
      logging::add_file_sink(path, level, fmt, datefmt);
    } catch (const std::exception& e) {
      report("Error setting up file logging to " + path + ": " + e.what());
    }
  } catch (const std::exception& e) {
    report(std::string("Error setting up logging: ") + e.what());
  }
}

void setup_logging(logging::Level level, std::string_view fmt, std::string_view datefmt) noexcept {
  detail::setup_logging_in(env::VELKOR_DIR, level, fmt, datefmt);
}

}  // namespace velkor::logger
