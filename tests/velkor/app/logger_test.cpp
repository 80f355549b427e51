/*
 * Checks the logging set-up by what it leaves behind: the log file's text, the captured standard
 * streams and the enabled level. A test sets VELKOR_DEV_ENV before it calls setup_logging, because
 * the set-up depends on it, then logs records and reads the file back. The log path is relative,
 * so the working directory must be the temporary project at that point. Environment, sinks and
 * level belong to the whole process and are reset after each test.
 */
#include "velkor/app/logger.hpp"

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/runtime/errors.hpp"
#include "platform/runtime/logging.hpp"
#include "support/fd_capture.hpp"
#include "support/temp_project.hpp"

namespace velkor::logger {
namespace {

namespace fs = std::filesystem;
namespace logging = platform::runtime::logging;
using velkor::testing::FdCapture;
using velkor::testing::TempProject;

// TearDown runs before the project member is destroyed, so the file sink is removed before the
// temporary project goes. Without the reset, a later test would start with this one's sinks and
// level.
class Logger : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unsetenv("VELKOR_DEV_ENV");
    logging::remove_sinks();
    logging::set_off();
  }
  // nullopt removes the variable, which is not the same as setting it to an empty string;
  // SilentUnlessDevEnvSaysTrue tries both.
  static void dev_env(std::optional<std::string> value) {
    if (value) {
      ::setenv("VELKOR_DEV_ENV", value->c_str(), 1);
    } else {
      ::unsetenv("VELKOR_DEV_ENV");
    }
  }
  static std::string log_text() { return TempProject::read(".velkor/log.txt"); }
  TempProject project;
};

// The value is compared whole, without trimming: "1", "yes" and "true" with a blank on either side
// leave logging off. Off means no output, no .velkor folder and not even CRITICAL enabled.
TEST_F(Logger, SilentUnlessDevEnvSaysTrue) {
  const std::vector<std::optional<std::string>> silent = {std::nullopt, "",    "1",    " true",
                                                          "true ",      "yes", "false"};
  for (const auto& value : silent) {
    SCOPED_TRACE(value.value_or("<unset>"));
    dev_env(value);
    FdCapture capture;
    setup_logging();
    logging::critical("a critical record");
    logging::debug("a debug record");
    // Stopped before the checks, so that their own failure messages reach the real streams and not
    // the capture.
    capture.stop();
    EXPECT_EQ(capture.stdout_text(), "");
    EXPECT_EQ(capture.stderr_text(), "");
    EXPECT_FALSE(fs::exists(".velkor"));
    EXPECT_FALSE(logging::enabled(logging::Level::CRITICAL));
  }
}

TEST_F(Logger, DevEnvInAnyCaseWritesTheLogFile) {
  for (const std::string value : {"true", "TRUE", "True", "tRuE"}) {
    SCOPED_TRACE(value);
    // Gives each spelling a new file. regex_match must match the whole text, so a line left from
    // the value before would fail it.
    fs::remove_all(".velkor");
    dev_env(value);
    FdCapture capture;
    setup_logging();
    logging::info("x");
    capture.stop();
    EXPECT_EQ(capture.stdout_text(), "");
    EXPECT_EQ(capture.stderr_text(), "");
    EXPECT_TRUE(std::regex_match(log_text(), std::regex(R"(\d\d:\d\d:\d\d \[INFO\] x\n)")))
        << log_text();
  }
}

// Formats one fixed moment without set-up or file. It lies 9 * 3600 + 5 * 60 + 7 = 32707 seconds
// after the epoch, which is 09:05:07 in UTC. A TZ offset counts westwards, so XYZ-2 is two hours
// east of UTC and gives 11:05:07.
TEST_F(Logger, LineTemplateWithLocalTime) {
  const char* old_tz = std::getenv("TZ");
  // Copied into a string, since the pointer from getenv may no longer be valid after the setenv
  // calls below.
  const std::optional<std::string> saved =
      old_tz ? std::optional<std::string>(old_tz) : std::nullopt;
  const auto at =
      std::chrono::system_clock::time_point(std::chrono::seconds(9 * 3600 + 5 * 60 + 7));
  const spdlog::details::log_msg msg(at, {}, "velkor", spdlog::level::info, "x");
  struct Row {
    const char* tz;
    const char* line;
  };
  for (const Row row : {Row{"UTC", "09:05:07 [INFO] x\n"}, Row{"XYZ-2", "11:05:07 [INFO] x\n"}}) {
    ::setenv("TZ", row.tz, 1);
    ::tzset();
    spdlog::memory_buf_t buf;
    // A new formatter for each zone, so nothing worked out for the zone before can carry over to
    // the same moment.
    logging::make_formatter(DEFAULT_FORMAT, DEFAULT_DATE_FORMAT)->format(msg, buf);
    EXPECT_EQ(std::string(buf.data(), buf.size()), row.line) << row.tz;
  }
  // TearDown does not cover TZ, so the old value is put back here. The checks above are not fatal,
  // so a mismatch still leads to this point.
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST_F(Logger, ThresholdAppliesToLoggerAndFile) {
  dev_env("true");
  setup_logging(logging::Level::WARNING);
  logging::debug("d");
  logging::info("i");
  logging::warning("w");
  EXPECT_FALSE(logging::enabled(logging::Level::INFO));
  EXPECT_TRUE(std::regex_match(log_text(), std::regex(R"(\d\d:\d\d:\d\d \[WARNING\] w\n)")))
      << log_text();
}

// The second call must replace the first sink. Two sinks on the same file would write the record
// twice, and the match against the whole text would fail.
TEST_F(Logger, SecondSetUpWritesEachRecordOnce) {
  dev_env("true");
  setup_logging();
  setup_logging();
  logging::info("once");
  EXPECT_TRUE(std::regex_match(log_text(), std::regex(R"(\d\d:\d\d:\d\d \[INFO\] once\n)")))
      << log_text();
}

// The template leaves out the time, which allows an exact comparison with the old line still in
// front.
TEST_F(Logger, AppendsAfterOldLines) {
  fs::create_directory(".velkor");
  TempProject::write(".velkor/log.txt", "old line\n");
  dev_env("true");
  setup_logging(logging::Level::DEBUG, "%(levelname)s %(message)s");
  logging::debug("new");
  EXPECT_EQ(log_text(), "old line\nDEBUG new\n");
}

// Fields are replaced in the template only, and %% there becomes one percent sign. The line
// therefore ends in "100% %": the first sign comes from the message, the second from the template.
TEST_F(Logger, MessagesAreNotScannedForFields) {
  dev_env("true");
  setup_logging(logging::Level::DEBUG, "[%(levelname)s] %(message)s %%");
  logging::info("{}", "%(levelname)s %(asctime)s 100%");
  EXPECT_EQ(log_text(), "[INFO] %(levelname)s %(asctime)s 100% %\n");
}

TEST_F(Logger, TraceLinesInTheFile) {
  dev_env("true");
  setup_logging(logging::Level::DEBUG, "[%(levelname)s] %(message)s");
  try {
    platform::runtime::RuntimeError outer("Could not update the store");
    // The cause is attached and not thrown, and the trace prints it on a line of its own. Error
    // number 2 comes out as FileNotFoundError with the system's text and the quoted path.
    outer.set_cause(std::make_exception_ptr(platform::runtime::FileError(2, "src")));
    throw outer;
  } catch (const std::exception&) {
    logging::exception("Writing the index failed");
  }
  EXPECT_EQ(log_text(),
            "[ERROR] Writing the index failed\n"
            "RuntimeError: Could not update the store\n"
            "Caused by: FileNotFoundError: [Errno 2] No such file or directory: 'src'\n");
}

// Each row spoils the set-up in one way. setup_logging must not throw, must print exactly the
// given line, and must leave later records without any output.
TEST_F(Logger, FailuresAreOneLineOnStandardError) {
  dev_env("true");
  struct Row {
    const char* name;
    std::function<void()> prepare;
    const char* fmt;
    const char* line;
  };
  // The message tells which stage failed. A file in place of .velkor is reported when the log file
  // is opened, but a working directory that is gone is reported when the folder is created.
  const std::vector<Row> rows = {
      {"file in place of the directory", [] { TempProject::write(".velkor", ""); },
       DEFAULT_FORMAT.data(),
       "Error setting up file logging to .velkor/log.txt: [Errno 20] Not a directory: "
       "'.velkor/log.txt'\n"},
      {"bad template", [] {}, "%(name)s %(message)s",
       "Error setting up file logging to .velkor/log.txt: Unsupported log format field: "
       "%(name)s\n"},
      // A repository's links: nothing is appended or created through them.
      {"the log as a link to an outside file",
       [] {
         fs::create_directory(".velkor");
         TempProject::write("canary.txt", "canary\n");
         // A link's target is resolved from the folder that holds the link, so this one leads to
         // canary.txt in the project root.
         fs::create_symlink("../canary.txt", ".velkor/log.txt");
       },
       DEFAULT_FORMAT.data(),
       "Error setting up file logging to .velkor/log.txt: Refusing to write .velkor/log.txt: it "
       "is a symbolic link.\n"},
      {"the log as a dangling link",
       [] {
         fs::create_directory(".velkor");
         // The target does not exist. Opening the log through this link would create it, which the
         // check for new.txt after the loop would notice.
         fs::create_symlink("../new.txt", ".velkor/log.txt");
       },
       DEFAULT_FORMAT.data(),
       "Error setting up file logging to .velkor/log.txt: Refusing to write .velkor/log.txt: it "
       "is a symbolic link.\n"},
      {"the folder as a link",
       [] {
         fs::create_directory("elsewhere");
         fs::create_symlink("elsewhere", ".velkor");
       },
       DEFAULT_FORMAT.data(),
       "Error setting up file logging to .velkor/log.txt: Refusing to write .velkor: it is a "
       "symbolic link.\n"},
      {"removed working directory",
       [] {
         // Leaves the process in a folder that no longer exists, so the relative .velkor cannot be
         // created. The loop goes back to the project root before it uses relative paths again.
         fs::create_directory("gone");
         fs::current_path("gone");
         ::rmdir((fs::current_path()).c_str());
       },
       DEFAULT_FORMAT.data(),
       "Error creating log directory .velkor: [Errno 2] No such file or directory: '.velkor'\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::current_path(project.root());
    fs::remove_all(".velkor");
    row.prepare();
    FdCapture capture;
    setup_logging(logging::Level::DEBUG, row.fmt);
    logging::error("dropped");
    capture.stop();
    EXPECT_EQ(capture.stderr_text(), row.line);
    EXPECT_EQ(capture.stdout_text(), "");
    EXPECT_TRUE(logging::enabled(logging::Level::DEBUG));  // the threshold stays as set
    fs::current_path(project.root());
    // remove_all deletes a link and not its target, so elsewhere and canary.txt are still there
    // for the checks after the loop.
    fs::remove_all(".velkor");
  }
  EXPECT_FALSE(fs::exists(project.root() / "new.txt"));
  EXPECT_EQ(TempProject::read(project.root() / "canary.txt"), "canary\n");
  EXPECT_TRUE(fs::is_empty(project.root() / "elsewhere"));
  fs::current_path(project.root());
}

// Both logs and logs/dev have to be created, and the slash at the end of the folder name must do
// no harm.
TEST_F(Logger, OtherDirectoryWithMissingParents) {
  dev_env("true");
  detail::setup_logging_in("logs/dev/", logging::Level::INFO, "%(message)s", DEFAULT_DATE_FORMAT);
  logging::info("here");
  EXPECT_EQ(TempProject::read("logs/dev/log.txt"), "here\n");
}

}  // namespace
}  // namespace velkor::logger
