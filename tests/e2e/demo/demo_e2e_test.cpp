// The offline demo in tmux: demo/run with the test build's programs starts the emulator, shows the
// walkthrough, runs velkor signed in as the seed user, and cleans up after Ctrl+Q.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "e2e/support/tmux_harness.hpp"
#include "support/emulator/emulator_fixture.hpp"

namespace fs = std::filesystem;
using velkor::e2e::StartOptions;
using velkor::e2e::TmuxSession;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every file of the repository's demo/ with its content: equal before and after the run.
std::string listing(const fs::path& dir) {
  std::string out;
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) out += f.string() + "\n" + slurp(f) + "\n";
  return out;
}

TEST(DemoE2E, StartsSignedInAndCleansUpOnQuit) {
  const fs::path source = std::getenv("VELKOR_SOURCE_DIR");
  const std::string before = listing(source / "demo");
  TmuxSession tmux;
  const fs::path scratch = tmux.dir() / "scratch";
  StartOptions o;
  o.cols = 120;
  o.rows = 40;
  o.env = {{"VELKOR_DEMO_DIR", scratch.string()},
           {"VELKOR_BIN", std::getenv("VELKOR_BIN")},
           {"VELKOR_EMULATOR_BIN", velkor::testing::EmulatorProcess::program()}};
  tmux.start({"sh", (source / "demo" / "run").string()}, o);
  tmux.wait_for_text("Velkor offline demo", std::chrono::seconds(30));
  tmux.wait_for_text("Press Enter to start velkor.", std::chrono::seconds(30));
  tmux.send_keys({"Enter"});
  tmux.wait_for_text("Enter /help for instructions.", std::chrono::seconds(30));
  tmux.wait_for_text("You've been successfully logged in as demo@velkor.invalid.",
                     std::chrono::seconds(30));
  // The emulator serves until velkor ends.
  std::string base;
  {
    std::istringstream env(slurp(scratch / "emulator.env"));
    for (std::string line; std::getline(env, line);) {
      if (line.rfind("VELKOR_FUNCTIONS_BASE_URL=", 0) == 0) {
        base = line.substr(line.find('=') + 1);
        if (base.size() >= 2 && base.front() == '\'') base = base.substr(1, base.size() - 2);
      }
    }
  }
  ASSERT_FALSE(base.empty());
  const std::string origin = base.substr(0, base.find('/', std::string("http://").size()));
  EXPECT_EQ(velkor::e2e::run_command({"curl", "-sf", origin + "/__emulator/state"}).status, 0);

  tmux.send_keys({"C-q"});
  tmux.wait_for_text("The demo's files are in " + scratch.string(), std::chrono::seconds(30));
  tmux.wait_dead(std::chrono::seconds(30));
  EXPECT_EQ(tmux.exit_status(), "0");
  EXPECT_NE(tmux.capture().find("The sample project"), std::string::npos) << tmux.capture();
  EXPECT_NE(velkor::e2e::run_command({"curl", "-sf", origin + "/__emulator/state"}).status, 0)
      << "the emulator is still serving";
  EXPECT_EQ(velkor::e2e::run_command(
                {"git", "-C", (scratch / "project").string(), "status", "--porcelain"})
                .out,
            "");
  EXPECT_EQ(listing(source / "demo"), before);
}

}  // namespace
