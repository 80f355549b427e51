/*
 * Checks how the settings file is read, completed and written back when the application starts,
 * and how login details are saved afterwards. Creating a ShellFixture performs the start, so a
 * test that needs particular contents makes its own TempProject, writes the file and only then
 * creates the fixture, with false as second argument. Results are read from the file on disk, from
 * app_config and, for the load error, from the screen. A file that cannot be loaded blocks
 * settings writes beyond the fixture's life, so the tests that cause this lift the block at their
 * end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fixture.hpp"
#include "platform/misc/misc.hpp"
#include "support/log_capture.hpp"
#include "velkor/utils/app_settings.hpp"

namespace fs = std::filesystem;
using velkor::testing::ShellFixture;
using velkor::testing::TempProject;

namespace {

// Asked for anew on each call, since the tests move to a fresh TempProject, some of them in a
// loop.
fs::path settings_path() {
  return *velkor::utils::app_config_path();
}

// Follows links, unlike identity_of. The mask removes the file type, so 0100600 becomes 0600; if
// stat fails, the zeroed struct gives 0, which no test expects.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The default mode is wider than the 0600 that a start leaves, so narrowing shows. It is set after
// the write because the mode of a new file depends on the umask.
void write_settings(const std::string& text, unsigned mode = 0644) {
  fs::create_directories(settings_path().parent_path());
  TempProject::write(settings_path(), text);
  fs::permissions(settings_path(), fs::perms(mode));
}

TEST(Settings, FirstStartWritesDefaults) {
  ShellFixture f;
  // Compared as text, which also fixes the order of the keys and the indentation.
  EXPECT_EQ(TempProject::read(settings_path()),
            "login:\n  auto: true\nbalance:\n  auto_charge: true\n  charge_amount: 10\n"
            "  trigger_balance: 2\n");
  EXPECT_EQ(mode_of(settings_path()), 0600u);
  EXPECT_EQ(mode_of(settings_path().parent_path()), 0700u);
  EXPECT_FALSE(f.app->is_logged_in());
  EXPECT_EQ(f.app->input_tokens, 0);
}

TEST(Settings, KeepsValuesAndUnknownKeysAndNarrowsMode) {
  TempProject project;
  write_settings(
      "balance:\n  auto_charge: false\n  charge_amount: 25.0\n  extra:\n    nested: yes\n"
      "login:\n  token: abc\n");
  ShellFixture f(ShellFixture::quiet_options(), false);
  // Present keys keep their place and missing ones go to the end of their section: trigger_balance
  // lands after extra, auto after token. The values survive a load and a dump, so 25.0 stays a
  // float while yes comes back as true.
  EXPECT_EQ(TempProject::read(settings_path()),
            "balance:\n  auto_charge: false\n  charge_amount: 25.0\n  extra:\n    nested: true\n"
            "  trigger_balance: 2\nlogin:\n  token: abc\n  auto: true\n");
  EXPECT_EQ(mode_of(settings_path()), 0600u);
}

// A file read in several steps keeps every byte, up to the size limit and no further.
TEST(Settings, LongFileIsReadWhole) {
  TempProject project;
  // 204807 bytes: below the 1 MiB limit, and an odd length, so that reading in even-sized blocks
  // ends with a partial one.
  const std::string token(200 * 1024 + 7, 't');
  write_settings("balance:\n  auto_charge: false\nlogin:\n  token: " + token + "\n");
  ShellFixture f(ShellFixture::quiet_options(), false);
  EXPECT_EQ(f.app->app_config["login"]["token"], token);
  EXPECT_EQ(f.app->app_config["balance"]["auto_charge"], false);
}

// Tells whether a file was touched: a replacement by rename changes the inode, a write in place
// the mtime, a chmod the mode.
struct FileIdentity {
  ino_t inode;
  timespec mtime;
  unsigned mode;
};

// Uses lstat, so a link would be described itself and not its target. A failure is reported but
// does not stop the test.
FileIdentity identity_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return {st.st_ino, st.st_mtim, st.st_mode & 07777u};
}

bool same_file_version(const FileIdentity& a, const FileIdentity& b) {
  return a.inode == b.inode && a.mtime.tv_sec == b.mtime.tv_sec &&
         a.mtime.tv_nsec == b.mtime.tv_nsec && a.mode == b.mode;
}

// The write-back at start replaces the file only when that changes something: its text, its mode,
// or a link in its place.
TEST(Settings, CompleteSettingsAreNotWrittenAgain) {
  // Byte for byte what a first start writes, so a start has nothing to add or reformat.
  const std::string complete =
      "login:\n  auto: true\nbalance:\n  auto_charge: true\n  charge_amount: 10\n"
      "  trigger_balance: 2\n";
  // Only the first case is left alone. The second differs just in its mode, the third has equal
  // values in flow style and comes out in block style, and the last has the right text and mode
  // but is reached through a link.
  struct Case {
    const char* name;
    std::string text;
    unsigned mode;
    bool link;
    bool rewritten;
  } cases[] = {
      {"complete and private", complete, 0600, false, false},
      {"complete but readable by others", complete, 0644, false, true},
      {"same keys, other layout",
       "login: {auto: true}\nbalance: {auto_charge: true, "
       "charge_amount: 10, trigger_balance: 2}\n",
       0600, false, true},
      {"complete, through a link", complete, 0600, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempProject project;
    fs::path file = settings_path();
    if (c.link) {
      fs::create_directories(file.parent_path());
      TempProject::write(project.root() / "real.yaml", c.text);
      fs::permissions(project.root() / "real.yaml", fs::perms(c.mode));
      fs::create_symlink(project.root() / "real.yaml", file);
      // From here on the target is watched instead of the link, so the expected rewrite has to
      // show on real.yaml itself.
      file = project.root() / "real.yaml";
    } else {
      write_settings(c.text, c.mode);
    }
    const FileIdentity before = identity_of(file);
    timespec pause{0, 20'000'000};  // a rewrite within the clock's step would keep the mtime
    ::nanosleep(&pause, nullptr);
    ShellFixture f(ShellFixture::quiet_options(), false);
    EXPECT_EQ(TempProject::read(settings_path()), complete);
    EXPECT_EQ(!same_file_version(before, identity_of(file)), c.rewritten);
    EXPECT_EQ(mode_of(settings_path()), 0600u);
  }
}

// Read in binary so that the bytes can later be compared with the file on disk.
// VELKOR_MISC_FIXTURES has to be defined by the build as the fixture directory.
std::string alias_bomb() {
  std::ifstream in(std::string(VELKOR_MISC_FIXTURES) + "/alias_bomb.yaml", std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Said once at start, with why and what follows, in red; the file keeps its bytes and mode.
TEST(Settings, UnreadableFileIsNamedWithWhyAndNeverReplaced) {
  const std::string yaml = "Invalid YAML format (";
  // Where the reason ends in the bare prefix, the parser's own detail after the parenthesis is
  // left unchecked. The last two inputs are well past their limits: 10 MiB against 1 MiB, and 150
  // nested lists against 100 levels.
  struct Case {
    std::string bytes;
    std::string why;  // what the line holds after the file's name
  } cases[] = {
      {"login: [unclosed\n", yaml},
      {"- a list\n", yaml + "the top level is not a mapping)"},
      {"login: 5\n", yaml + "section login is not a mapping)"},
      {"login:\n  token: \xff\xfe\n", "'utf-8' codec can't decode the file: it is not UTF-8 text"},
      // Bounded reading: an alias bomb, a file over the size limit, nesting too deep.
      {alias_bomb(), yaml + "the document has more than 100000 nodes)"},
      {"login:\n  token: '" + std::string(10 << 20, 'x') + "'\n", "the file is larger than 1 MiB"},
      {"login:\n  x: " + std::string(150, '[') + std::string(150, ']') + "\n",
       yaml + "the document nests deeper than 100 levels)"},
  };
  const std::string head = "Error loading .config/velkor/settings.yaml: ";
  const std::string tail =
      ". The file is left unchanged; this run goes on without its settings and its stored login, "
      "with auto-charge off.";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempProject project;
    write_settings(c.bytes, 0644);
    {
      ShellFixture f(ShellFixture::quiet_options(), false);
      EXPECT_EQ(TempProject::read(settings_path()), c.bytes);
      // A file that cannot be loaded does not even have its mode narrowed, unlike one that loads.
      EXPECT_EQ(mode_of(settings_path()), 0644u);
      // The usual default is true; after a failed load it must be off, because the user's own
      // choice is unknown.
      EXPECT_EQ(f.app->app_config["balance"]["auto_charge"], false);
      f.app->save_login_details("new-token");  // ignored: the file stays as it was
      EXPECT_EQ(TempProject::read(settings_path()), c.bytes);
      f.screen->start();
      auto rows = f.screen->rows();
      int y = 0;
      while (y < static_cast<int>(rows.size()) &&
             rows[y].find_first_not_of(' ') == std::string::npos)
        ++y;
      // Stops the test here on an empty screen, as rows[y] is used below.
      ASSERT_LT(y, static_cast<int>(rows.size()));
      // The message's rows, up to the welcome line, as one line.
      std::string message;
      for (int r = y; r < static_cast<int>(rows.size()) &&
                      rows[r].find("Welcome to velkor!") == std::string::npos;
           ++r) {
        // Undoes the wrapping: each row is trimmed and joined to the last by one space. A row "
        // ab " has from 2 and its last character at 3, so 3 + 1 - 2 = 2 characters are taken. The
        // rows before the welcome line must not be blank, since substr throws when from is npos.
        const std::string& row = rows[r];
        const std::size_t from = row.find_first_not_of(' ');
        message +=
            (message.empty() ? "" : " ") + row.substr(from, row.find_last_not_of(' ') + 1 - from);
      }
      // Finding the text at position 0 is a test for a prefix; only the start and the tail are
      // fixed, so parser detail may stand between them.
      EXPECT_EQ(message.rfind(head + c.why, 0), 0u) << message;
      EXPECT_TRUE(message.ends_with(tail)) << message;
      // Searches again from one past the first hit, so a second message anywhere on the screen
      // would be found.
      EXPECT_EQ(f.screen_text().find("Error loading", f.screen_text().find(head) + 1),
                std::string::npos);  // once
      // In red.
      auto x = static_cast<int>(rows[y].find_first_not_of(' '));
      // Looks at the first character of the message only.
      EXPECT_EQ(f.screen->cell(x, y).fg, *velkor::platform::tui::parse_style("red").fg);
    }
    // Lifted once the fixture is gone, or the next case and later tests would start with writes
    // still blocked.
    velkor::utils::block_app_config_writes(false);
  }
}

TEST(Settings, SaveLoginDetails) {
  TempProject project;
  write_settings("login:\n  auto: false\n");
  {
    ShellFixture f(ShellFixture::quiet_options(), false);
    f.app->save_login_details("tok");
    auto back = velkor::platform::misc::yaml_load(TempProject::read(settings_path()));
    EXPECT_EQ(back["login"]["token"], "tok");
    // Saving a token leaves the user's own choice for auto alone.
    EXPECT_EQ(back["login"]["auto"], false);
  }
  write_settings("balance:\n  auto_charge: true\n");
  ShellFixture g(ShellFixture::quiet_options(), false);
  // Without a login section in memory, the save has to create one: the token comes first, then
  // auto with true.
  g.app->app_config.erase("login");
  g.app->save_login_details("t2");
  auto back = velkor::platform::misc::yaml_load(TempProject::read(settings_path()));
  EXPECT_EQ(back["login"].dump(), R"({"token":"t2","auto":true})");
}

// A settings write that fails lets the login go on for this run, with a warning that names the
// failure and never the token.
TEST(Settings, FailedSaveOfLoginDetailsIsLogged) {
  TempProject project;
  // The unclosed bracket makes the load fail, which is what blocks the later save.
  write_settings("login: [unclosed\n", 0644);
  {
    ShellFixture f(ShellFixture::quiet_options(), false);
    // Created after the start, so the log holds what the save writes and not the load error.
    velkor::testing::LogCapture log;
    f.app->save_login_details("secret-refresh-token");
    // The token is kept in memory although the file was not written.
    EXPECT_EQ(f.app->app_config["login"]["token"], "secret-refresh-token");
    const std::string text = log.text();
    EXPECT_NE(text.find("[WARNING] Could not save the login details: The settings file could not "
                        "be read at start and was left unchanged. The login lasts for this run "
                        "only.\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("secret-refresh-token"), std::string::npos);
  }
  velkor::utils::block_app_config_writes(false);
}

TEST(Settings, ApplyDefaults) {
  using velkor::utils::apply_defaults;
  nlohmann::ordered_json defaults = {{"login", {{"auto", true}}},
                                     {"balance", {{"a", 1}, {"b", 2}}}};
  // Null settings yield the defaults whole.
  EXPECT_EQ(apply_defaults(nullptr, defaults), defaults);
  auto merged = apply_defaults(
      nlohmann::ordered_json::parse(R"({"x": 1, "balance": {"b": 5}, "login": null})"), defaults);
  // The given b of 5 wins over the default 2, the missing a is added behind it, and the unknown x
  // stays first. A null section counts as missing, so login gets its defaults.
  EXPECT_EQ(merged.dump(), R"({"x":1,"balance":{"b":5,"a":1},"login":{"auto":true}})");
}

}  // namespace
