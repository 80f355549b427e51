/*
 * Points the process-wide logger at a file in developer mode and switches it off otherwise. Old
 * sinks go first, so a repeated call replaces the set-up rather than adding to it; then the folder
 * is made if nothing is there, and the log is opened relative to the opened folder. An exception
 * on the way becomes one line on standard error and ends the set-up.
 */
#include "velkor/app/logger.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "platform/misc/misc.hpp"
#include "platform/runtime/errors.hpp"
#include "platform/runtime/logging.hpp"
#include "velkor/core/project_dirs.hpp"
#include "velkor/core/settings.hpp"

namespace velkor::logger {

namespace logging = platform::runtime::logging;

namespace {

// No letter but ASCII lower-cases to t, r, u or e, so this equals Python's lower() == "true".
bool developer_mode() {
  // An unset variable reads as empty text, fails the length test and so means no developer mode.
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
    // write may take only part of the line, so the loop goes on from where it stopped.
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;  // nowhere left to report to
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string join_path(std::string_view directory, std::string_view name) {
  std::string path(directory);
  // Adds a slash only where one is needed: "/a" gives "/a/log.txt" and "/" gives "/log.txt".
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
    // Trailing slashes must go: lstat on "logs/" would follow a link, and filename() of such a
    // path would be empty.
    std::string dir(directory);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    struct stat st{};
    // lstat reports a link itself, even a dangling one, so make_dirs is not called for it and the
    // open below deals with it.
    if (::lstat(dir.c_str(), &st) != 0) {
      try {
        env::make_dirs(dir);
      } catch (const std::exception& e) {
        report("Error creating log directory " + dir + ": " + e.what());
        return;
      }
    }
    const std::string path = join_path(dir, "log.txt");
    try {
      // The project may ship the folder or the log as a link; the log is never appended through
      // one.
      // A file in place of the folder: the log under it cannot be opened.
      if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))
        throw platform::runtime::FileError(ENOTDIR, path);
      const std::filesystem::path at(dir);
      const auto folder =
          platform::misc::NoLinkFolder::open(at.parent_path(), at.filename().string(), false);
      // An empty result is turned into an exception so that it ends in the same failure line as
      // the other errors.
      if (!folder) throw platform::runtime::FileError(ENOENT, dir);
      logging::add_file_sink(folder->open_append("log.txt", 0666), level, fmt, datefmt);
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
