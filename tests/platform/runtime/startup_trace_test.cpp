// Runs in a process of its own: the moments are kept once per process.
#include <gtest/gtest.h>
#include <time.h>

#include <regex>

#include "platform/runtime/startup_trace.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_project.hpp"

namespace velkor::platform::runtime::startup_trace {
namespace {

// Seconds on CLOCK_MONOTONIC, so that readings taken here can bracket the times in the trace. The
// bounds checked below mean something only while note() reads the same clock.
double monotonic_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST(StartupTrace, TheFirstFrameEndWritesTheFirstTimeOfEachMomentOnce) {
  velkor::testing::TempProject project;
  const auto path = project.root() / "trace";
  velkor::testing::ScopedEnvVar trace("VELKOR_STARTUP_TRACE", path.string());
  const double before = monotonic_now();
  note(Moment::MAIN);
  note(Moment::FIRST_WRITE);
  note(Moment::MAIN);  // a later time of a moment already seen is not kept
  EXPECT_FALSE(std::filesystem::exists(path)) << "written before the frame's end";
  note(Moment::FRAME_END);
  // Taken between the two FRAME_END notes. If the second one replaced the first, the written time
  // could exceed this bound.
  const double after = monotonic_now();
  note(Moment::FRAME_END);

  const std::string text = velkor::testing::TempProject::read(path);
  std::smatch m;
  const std::regex line(
      "main=([0-9]+\\.[0-9]{9}) first_write=([0-9]+\\.[0-9]{9}) frame_end=([0-9]+\\.[0-9]{9})\n");
  // regex_match must consume the whole file, so a second line appended by the later FRAME_END
  // fails here too. The fatal assert also keeps std::stod from parsing groups that never matched.
  ASSERT_TRUE(std::regex_match(text, m, line)) << text;
  const double main_at = std::stod(m[1]), first = std::stod(m[2]), end = std::stod(m[3]);
  EXPECT_LE(before, main_at);
  EXPECT_LE(main_at, first);
  EXPECT_LE(first, end);
  EXPECT_LE(end, after);
  // Exactly mode 0600, whatever the umask.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace velkor::platform::runtime::startup_trace
