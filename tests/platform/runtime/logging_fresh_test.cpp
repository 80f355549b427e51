// Runs in a process of its own: the logger has never been touched before this test.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "platform/runtime/logging.hpp"
#include "support/fd_capture.hpp"

namespace velkor::platform::runtime::logging {
namespace {

TEST(LoggingFresh, NothingReachesTheTerminalBeforeSetUp) {
  velkor::testing::FdCapture capture;
  critical("a record before any set-up");
  spdlog::info("a direct spdlog record");
  spdlog::critical("another one");
  capture.stop();
  EXPECT_EQ(capture.stdout_text(), "");
  EXPECT_EQ(capture.stderr_text(), "");
}

}  // namespace
}  // namespace velkor::platform::runtime::logging
