/*
 * Checks the order and fallback of the clipboard read by putting shell scripts named like the
 * clipboard tools in a temporary folder at the front of PATH. The fixture clears the display and
 * tmux variables, and each test sets the ones it needs before it pastes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/misc/misc.hpp"
#include "support/temp_project.hpp"

namespace fs = std::filesystem;
namespace misc = velkor::platform::misc;
namespace runtime = velkor::platform::runtime;
using velkor::testing::TempProject;

namespace {

class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"WAYLAND_DISPLAY", "DISPLAY", "TMUX", "PATH"}) {
      const char* old = std::getenv(v);
      // An unset variable is kept as nullopt, apart from an empty one, so TearDown can unset it
      // again.
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(v);
    }
    // /usr/bin and /bin stay behind this folder because the scripts need sh and sleep.
    bin_ = project_.root() / "bin";
    fs::create_directory(bin_);
    ::setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void tool(const std::string& name, const std::string& body) {
    TempProject::write(bin_ / name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(bin_ / name, fs::perms(0755));
  }
  std::optional<std::string> paste() {
    return runtime::run_until_complete(misc::clipboard_paste());
  }

  TempProject project_;
  fs::path bin_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ClipboardTest, NoSourceMeansNotAvailable) {
  EXPECT_EQ(paste(), std::nullopt);
}

TEST_F(ClipboardTest, FailingSourcesPassToTheNext) {
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  ::setenv("DISPLAY", ":0", 1);
  ::setenv("TMUX", "/tmp/x,1,0", 1);
  tool("wl-paste", "exit 1");
  tool("xclip", "sleep 5");  // times out after 1 s
  // xsel is missing altogether
  tool("tmux", "[ \"$1\" = show-buffer ] && printf abc");
  // Only the tmux script prints abc, and only when its first argument is show-buffer.
  EXPECT_EQ(paste(), "abc");
}

TEST_F(ClipboardTest, FirstAnsweringSourceWins) {
  ::setenv("DISPLAY", ":0", 1);
  // Both tools would answer, so the differing texts show which one was used.
  tool("xclip", "printf 'from xclip'");
  tool("xsel", "printf 'from xsel'");
  EXPECT_EQ(paste(), "from xclip");
}

}  // namespace
