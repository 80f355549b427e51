/*
 * Checks which log records get through, how they are written out and what the formatter accepts.
 * The capture tests hold a LogCapture for a scope, log through the level functions and compare the
 * collected text; two table tests call trace_lines and make_formatter directly. The logger is
 * shared by the whole process, so the fixture takes the sinks away and switches logging off after
 * each test. Counted and format_calls show whether an argument was formatted at all.
 */
#include "platform/runtime/logging.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/async.hpp"
#include "platform/runtime/errors.hpp"
#include "support/log_capture.hpp"

namespace {

// A plain int, so Counted may be logged from one thread at a time only; a test sets it to 0 before
// it counts.
int format_calls = 0;
struct Counted {};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const Counted&, Ctx& ctx) const {
    ++format_calls;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace velkor::platform::runtime::logging {
namespace {

using velkor::testing::LogCapture;

class Logging : public ::testing::Test {
 protected:
  void TearDown() override {
    remove_sinks();
    set_off();
  }
};

TEST_F(Logging, DroppedRecordsFormatNothing) {
  set_off();
  format_calls = 0;
  // Even the highest level must not touch its arguments while logging is off.
  critical("{} {}", Counted{}, 42);
  EXPECT_EQ(format_calls, 0);
  {
    LogCapture capture(Level::WARNING);
    // INFO lies below the capture's WARNING, so the count stays 0; the warning after it brings it
    // to 1.
    info("{}", Counted{});
    EXPECT_EQ(format_calls, 0);
    warning("{}", Counted{});
    EXPECT_EQ(format_calls, 1);
    EXPECT_EQ(capture.text(), "[WARNING] counted\n");
  }
}

// A capture ending while a worker still logs must not release its sink under the worker.
TEST_F(Logging, SinksChangeWhileAnotherThreadLogs) {
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    while (!stop) warning("from a worker");
  });
  // Each round puts a sink in and takes it out again while the writer is logging, 2000 chances for
  // the two to collide.
  for (int i = 0; i < 2000; ++i) {
    LogCapture capture(Level::DEBUG);
    info("from the test");
  }
  stop = true;
  writer.join();
  // The writer has been joined by now, so this capture can hold the one line of the test's own
  // thread and nothing else.
  LogCapture capture;
  warning("after");
  EXPECT_EQ(capture.text(), "[WARNING] after\n");
}

TEST_F(Logging, LevelNames) {
  LogCapture capture;
  debug("a");
  info("b");
  warning("c");
  error("d");
  critical("e");
  EXPECT_EQ(capture.text(), "[DEBUG] a\n[INFO] b\n[WARNING] c\n[ERROR] d\n[CRITICAL] e\n");
}

TEST_F(Logging, OutsideTextIsAnArgumentNeverAFormat) {
  LogCapture capture;
  // As a format string, "a{b}.txt" would make fmt look for an argument named b; as an argument its
  // braces come out unchanged.
  info("opened {}", "a{b}.txt");
  info("{}", "%(levelname)s 100%");
  EXPECT_EQ(capture.text(), "[INFO] opened a{b}.txt\n[INFO] %(levelname)s 100%\n");
}

TEST_F(Logging, TraceLinesFollowTheRecord) {
  LogCapture capture;
  try {
    try {
      throw ValueError("bad input");
    } catch (...) {
      RuntimeError outer("Could not update the store");
      // Must be called inside the handler, where current_exception() is still the ValueError.
      outer.set_cause(std::current_exception());
      throw outer;
    }
  } catch (...) {
    // Neither call is handed the exception, so both must stand in the handler, while there is a
    // current one.
    exception("Writing the index failed");
    warning_exception("Again {}", 2);
  }
  EXPECT_EQ(capture.text(),
            "[ERROR] Writing the index failed\nRuntimeError: Could not update the store\n"
            "Caused by: ValueError: bad input\n"
            "[WARNING] Again 2\nRuntimeError: Could not update the store\n"
            "Caused by: ValueError: bad input\n");
}

TEST_F(Logging, TraceLineKinds) {
  struct Row {
    std::exception_ptr error;
    std::string expected;
  };
  // An empty message leaves the bare kind with no colon after it, errno 2 selects the
  // FileNotFoundError name, and a thrown int has no type to report.
  const std::vector<Row> rows = {
      {std::make_exception_ptr(std::runtime_error("boom")), "std::runtime_error: boom"},
      {std::make_exception_ptr(ValueError("")), "ValueError"},
      {std::make_exception_ptr(FileError(2, "src")),
       "FileNotFoundError: [Errno 2] No such file or directory: 'src'"},
      {std::make_exception_ptr(Cancelled{}), "Cancelled"},
      {std::make_exception_ptr(42), "unknown exception"},
  };
  for (const Row& row : rows) EXPECT_EQ(trace_lines(row.error), row.expected);
}

TEST_F(Logging, TemplateFields) {
  struct Row {
    const char* fmt;
    const char* error;  // nullptr: accepted
  };
  // Only the bare "s" form of a known field passes: a width, another conversion or an unclosed
  // bracket is refused, and the error quotes the offending piece. For "50%" that piece is the lone
  // percent sign.
  const std::vector<Row> rows = {
      {"%(asctime)s [%(levelname)s] %(message)s", nullptr},
      {"100%% %(message)s", nullptr},
      {"%(name)s %(message)s", "Unsupported log format field: %(name)s"},
      {"%(levelname)-8s", "Unsupported log format field: %(levelname)-8s"},
      {"%(message)d", "Unsupported log format field: %(message)d"},
      {"%d %(message)s", "Unsupported log format field: %d"},
      {"50%", "Unsupported log format field: %"},
      {"%(message", "Unsupported log format field: %(message"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fmt);
    if (row.error == nullptr) {
      EXPECT_NO_THROW(make_formatter(row.fmt, "%H"));
      continue;
    }
    try {
      make_formatter(row.fmt, "%H");
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), row.error);
    }
  }
}

TEST_F(Logging, RecordsFromThreadsStayWhole) {
  LogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) info("thread {} record {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  const std::string text = capture.text();
  std::size_t lines = 0;
  // The step past each newline found keeps the search from finding the same one again.
  for (std::size_t pos = 0; (pos = text.find('\n', pos)) != std::string::npos; ++pos) ++lines;
  // 4 threads with 100 records each; a record split or lost would change the count or the lines
  // looked for below.
  EXPECT_EQ(lines, 400u);
  for (int t = 0; t < 4; ++t)
    EXPECT_NE(text.find(fmt::format("[INFO] thread {} record 99\n", t)), std::string::npos);
}

}  // namespace
}  // namespace velkor::platform::runtime::logging
