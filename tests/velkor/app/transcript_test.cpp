// The line writer of the plain transcript: order, a reader slower than the writer, and a reader
// that goes away.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process/process.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/tui/text.hpp"
#include "support/fd_capture.hpp"
#include "support/sign_in_fields.hpp"
#include "velkor/app/fixture.hpp"
#include "velkor/app/run_goal_file.hpp"
#include "velkor/app/velkor.hpp"
#include "velkor/core/app.hpp"

namespace {

namespace rt = velkor::platform::runtime;
namespace env = velkor::env;
using velkor::velkor::detail::LineWriter;

std::string read_all(int fd) {
  std::string out;
  char buffer[65536];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

TEST(LineWriter, WritesEveryLineInOrderPastItsLimit) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string read;
  // The reader starts late and reads slowly: the writer waits, it drops nothing.
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    read = read_all(fds[0]);
  });
  const std::string line(1000, 'x');
  std::string expected;
  {
    LineWriter writer(fds[1]);
    for (int i = 0; i < 2 * static_cast<int>(LineWriter::LIMIT / line.size()); ++i) {
      writer.write_line(std::to_string(i) + line);
      expected += std::to_string(i) + line + "\n";
    }
    writer.close();
    writer.write_line("after the close");  // dropped
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(read.size(), expected.size());
  EXPECT_TRUE(read == expected);
}

TEST(LineWriter, AReaderThatWentAwayStopsTheOutputOnly) {
  velkor::platform::process::ignore_sigpipe();
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  LineWriter writer(fds[1]);
  // Far more than the limit: once the pipe refuses, nothing waits any more.
  const std::string line(1 << 16, 'y');
  for (int i = 0; i < 400; ++i) writer.write_line(line);
  writer.close();
  ::close(fds[1]);
  SUCCEED();
}

// The whole run without a terminal, in this process: the pane's entries on standard output as
// plain text, a prompt that fails the goal, and the outcome line and status of a -x run.
TEST(RunWithoutTerminal, PlainTranscriptAndARefusedPrompt) {
  velkor::testing::TempProject project;
  velkor::testing::point_services_at_closed_port();
  velkor::testing::TempProject::write(project.root() / "goal.txt", "a goal");
  velkor::velkor::Velkor app(
      nlohmann::ordered_json{{"exit", true}, {"goal", (project.root() / "goal.txt").string()}},
      velkor::testing::ShellFixture::quiet_options());
  env::register_app(&app);
  velkor::testing::set_user_id(app, "user-1");
  velkor::testing::set_id_token(app, "token");
  std::optional<std::string> refused;
  velkor::run_goal_file::detail::ScopedPipeline seam(
      [&refused](env::App& a, std::string) -> rt::Async<void> {
        a.print("plain \x1b[31mline", "red");
        a.print("# Title\n\nSome *markdown* text.", "markdown");
        a.print(velkor::platform::tui::StyledText("styled ").append("spans", "green"));
        a.disable_input("Spinning");
        try {
          co_await a.get_choice();
        } catch (const rt::Cancelled&) {
          refused = a.unanswerable_prompt;
        }
        a.goal_status = "failure";
        a.enable_input();
      });
  velkor::testing::FdCapture capture;
  const int status = app.run_without_terminal();
  const std::string out = capture.stdout_text();
  const std::string err = capture.stderr_text();
  env::register_app(nullptr);

  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "CLI goal failed.\n");
  EXPECT_EQ(refused, std::string(velkor::velkor::NEEDS_AN_ANSWER));
  // A control character is shown, never sent.
  EXPECT_NE(out.find("\nplain \u241b[31mline\n"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_NE(out.find("Title"), std::string::npos) << out;
  EXPECT_NE(out.find("Some markdown text."), std::string::npos) << out;
  EXPECT_NE(out.find("\nstyled spans\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Spinning"), std::string::npos) << out;
  EXPECT_LT(out.find("Welcome to velkor!"), out.find("plain"));
}

}  // namespace
