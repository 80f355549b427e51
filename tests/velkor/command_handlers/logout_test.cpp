// /logout: the login fields cleared, the stored token removed from the settings file, and a write
// that fails said in red in place of the success line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_app.hpp"
#include "support/full_disk.hpp"
#include "support/sign_in_fields.hpp"
#include "support/temp_project.hpp"
#include "velkor/command_handlers/cmd_logout.hpp"
#include "velkor/utils/app_settings.hpp"

namespace velkor::command_handlers::cmd_logout {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::ScopedApp;
using testing::TempProject;
using Json = nlohmann::ordered_json;

const FakeApp::Print SUCCESS{"\nLogout successful!", "green"};

struct Row {
  const char* name;
  Json settings;
  bool logged_in;
  bool file_written;  // the file is rewritten from the settings without the token
};

TEST(Logout, ClearsTheFieldsAndRemovesOnlyTheToken) {
  const std::vector<Row> rows = {
      {"token stored",
       {{"login", {{"auto", true}, {"token", "r1"}}},
        {"balance", {{"auto_charge", true}, {"charge_amount", 10}}}},
       true,
       true},
      {"not logged in, token stored", {{"login", {{"token", "r1"}, {"auto", false}}}}, false, true},
      {"no login section", {{"balance", {{"auto_charge", true}}}}, true, false},
      {"no token", {{"login", {{"auto", true}}}}, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempProject home;
    FakeApp app;
    ScopedApp scoped(app);
    app.app_config = row.settings;
    if (row.logged_in) {
      velkor::testing::set_id_token(app, "id");
      velkor::testing::set_refresh_token(app, "r1");
      velkor::testing::set_user_email(app, "a@b.c");
      velkor::testing::set_user_id(app, "u1");
    }
    cmd_logout(app);
    EXPECT_FALSE(app.firebase_id_token || app.firebase_refresh_token || app.user_email ||
                 app.user_id);
    EXPECT_EQ(app.prints, std::vector<FakeApp::Print>{SUCCESS});
    Json expected = row.settings;
    if (expected.contains("login")) expected["login"].erase("token");
    EXPECT_EQ(app.app_config, expected);
    const fs::path file = *utils::app_config_path();
    EXPECT_EQ(fs::exists(file), row.file_written);
    if (row.file_written) {
      EXPECT_EQ(*utils::read_app_config(), expected);
      struct stat st{};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
}

TEST(Logout, AFailedRewriteIsSaidInRedAndTheFileKeepsItsBytes) {
  TempProject home;
  FakeApp app;
  ScopedApp scoped(app);
  app.app_config = {{"login", {{"auto", true}, {"token", "r1"}}}};
  utils::write_app_config(app.app_config);
  const fs::path file = *utils::app_config_path();
  const std::string before = TempProject::read(file);
  // Writes blocked, as after a settings file that could not be read at start.
  utils::block_app_config_writes(true);
  cmd_logout(app);
  utils::block_app_config_writes(false);
  // No "Logout successful!": the next start would log in again with the token the file kept.
  EXPECT_EQ(app.prints,
            (std::vector<FakeApp::Print>{
                {"\nThe stored login could not be removed from .config/velkor/settings.yaml: The "
                 "settings file could not be read at start and was left unchanged. Only this run "
                 "is logged out.",
                 "red"}}));
  EXPECT_EQ(TempProject::read(file), before);
  EXPECT_FALSE(app.firebase_id_token || app.firebase_refresh_token);

  // A directory standing where the file is: the writer's own error text follows.
  app.prints.clear();
  app.app_config = {{"login", {{"token", "r2"}}}};
  fs::remove(file);
  fs::create_directories(file / "inside");
  cmd_logout(app);
  ASSERT_EQ(app.prints.size(), 1u);
  EXPECT_EQ(app.prints[0].style, "red");
  EXPECT_EQ(app.prints[0].text.rfind(
                "\nThe stored login could not be removed from .config/velkor/settings.yaml: [Errno "
                "21] Is a directory: ",
                0),
            0u)
      << app.prints[0].text;
  EXPECT_TRUE(app.prints[0].text.ends_with(". Only this run is logged out.")) << app.prints[0].text;
}

// On a full disk (a tmpfs of the test's own, filled) the line names it, and the file keeps the
// token it held.
TEST(Logout, AFullDiskIsNamedAsSuch) {
  TempProject home;
  const int status = velkor::testing::run_on_full_disk(
      home.root(), [] { utils::write_app_config({{"login", {{"auto", true}, {"token", "r1"}}}}); },
      [] {
        FakeApp app;
        ScopedApp scoped(app);
        app.app_config = {{"login", {{"auto", true}, {"token", "r1"}}}};
        cmd_logout(app);
        const std::string said = app.prints.size() == 1 ? app.prints[0].text : "";
        const std::string head =
            "\nThe stored login could not be removed from .config/velkor/settings.yaml: [Errno "
            "28] No space left on device: '";
        const bool ok =
            said.rfind(head, 0) == 0 && said.ends_with(". Only this run is logged out.") &&
            *utils::read_app_config() == Json{{"login", {{"auto", true}, {"token", "r1"}}}};
        if (!ok) std::fprintf(stderr, "said: %s\n", said.c_str());
        return ok ? 0 : 1;
      });
  if (status == velkor::testing::NO_PRIVATE_TMPFS) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(status, 0);
}

// Without a home directory (no HOME, and a user the password database does not know) the settings
// live in memory only: the token leaves them and nothing is written or said in red.
TEST(Logout, NoHomeDirectoryKeepsTheSettingsInMemory) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::unsetenv("HOME");
    constexpr uid_t NOBODY_KNOWN = 54321;  // an id with no entry in the password database
    if (::setgid(NOBODY_KNOWN) != 0 || ::setuid(NOBODY_KNOWN) != 0) ::_exit(77);
    if (utils::app_config_path()) ::_exit(78);
    FakeApp app;
    ScopedApp scoped(app);
    app.app_config = {{"login", {{"auto", true}, {"token", "r1"}}}};
    velkor::testing::set_id_token(app, "id");
    velkor::testing::set_user_id(app, "u1");
    cmd_logout(app);
    const bool ok = app.prints == std::vector<FakeApp::Print>{SUCCESS} &&
                    app.app_config == Json{{"login", {{"auto", true}}}} && !app.firebase_id_token &&
                    !app.user_id;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "needs root to run as a user without a home";
  if (WEXITSTATUS(status) == 78) GTEST_SKIP() << "the password database knows the test's user id";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace velkor::command_handlers::cmd_logout
