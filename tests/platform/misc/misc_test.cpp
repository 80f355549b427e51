/*
 * Checks ULID making against fixed times and random bytes, and opening a browser through the
 * BROWSER variable. The browser tests start real shell scripts that log their arguments, so what
 * ran, and with which arguments, is read back from disk. The environment belongs to the whole
 * process, so the fixture clears the display variables before each test and BROWSER after it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/misc/misc.hpp"
#include "support/temp_project.hpp"

namespace misc = velkor::platform::misc;

TEST(Ulid, KnownValues) {
  using namespace std::chrono;
  const unsigned char zeros[10] = {};
  // Ten bytes are 80 bits, which fill the last 16 characters at 5 bits each; the first 10
  // characters hold the time.
  const unsigned char ones[10] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(misc::make_ulid(system_clock::time_point{}, zeros), "00000000000000000000000000");
  EXPECT_EQ(misc::make_ulid(system_clock::time_point{}, ones), "0000000000ZZZZZZZZZZZZZZZZ");
  // 1469918176385 ms is the timestamp of the reference ULID 01ARYZ6S41...
  const system_clock::time_point t{milliseconds(1469918176385)};
  EXPECT_EQ(misc::make_ulid(t, zeros).substr(0, 10), "01ARYZ6S41");
  EXPECT_EQ(misc::make_ulid(t, ones), "01ARYZ6S41ZZZZZZZZZZZZZZZZ");
}

TEST(Ulid, FreshIdsAreCanonicalAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = misc::new_ulid();
    ASSERT_EQ(id.size(), 26u);
    // The alphabet leaves out I, L, O and U.
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

class Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
  }
  void TearDown() override { ::unsetenv("BROWSER"); }
  // A script that writes its arguments, one a line, to `out` and exits with `status`.
  std::string script(const std::string& name, int status) {
    const auto path = project.root() / name;
    const auto out = project.root() / (name + ".out");
    // The script appends, so a second start would show as extra lines, and it prints one argument
    // a line, so a split address would show too.
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '"
                        << out.string() << "'; done\nexit " << status << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }
  std::string output(const std::string& name) {
    return velkor::testing::TempProject::read(project.root() / (name + ".out"));
  }
  velkor::testing::TempProject project;
};

TEST_F(Browser, RunsBrowserWithUrlAsLastArgumentNoShell) {
  const std::string url = "http://localhost:1/?a=$(touch${IFS}pwned)&b=`x`";
  ::setenv("BROWSER", script("b", 0).c_str(), 1);
  EXPECT_TRUE(misc::open_browser(url));
  // One unchanged line shows that no shell expanded the address or cut it at the &.
  EXPECT_EQ(output("b"), url + "\n");
  EXPECT_FALSE(std::filesystem::exists(project.root() / "pwned"));
}

TEST_F(Browser, PercentSAndFallbackThroughTheList) {
  // BROWSER is a list split at colons: the first program does not exist, the second exits with 1,
  // the third succeeds. Its %s is replaced in place, so the address is not added again at the end.
  const std::string failing = script("fail", 1);
  const std::string ok = script("ok", 0);
  ::setenv("BROWSER", ("/nonexistent/browser:" + failing + ":" + ok + " --new %s --x").c_str(), 1);
  EXPECT_TRUE(misc::open_browser("https://u"));
  EXPECT_EQ(output("fail"), "https://u\n");
  EXPECT_EQ(output("ok"), "--new\nhttps://u\n--x\n");
}

TEST_F(Browser, RefusedAddressIsNeverOpened) {
  ::setenv("BROWSER", script("b", 0).c_str(), 1);
  // Plain http is refused for this host, though the first test opens it for localhost.
  for (const char* url : {"http://example.test/x", "file:///etc/passwd", "javascript:alert(1)",
                          "https://a.test/x#\nrm", "https://a.test/a b"}) {
    EXPECT_FALSE(misc::open_browser(url)) << url;
  }
  EXPECT_FALSE(std::filesystem::exists(project.root() / "b.out"));
}

TEST_F(Browser, NoBrowserGivesFalse) {
  ::unsetenv("BROWSER");
  EXPECT_FALSE(misc::open_browser("https://u"));
  ::setenv("BROWSER", script("fail", 3).c_str(), 1);
  // A browser that starts but exits with a nonzero status counts as not opened.
  EXPECT_FALSE(misc::open_browser("https://u"));
}
