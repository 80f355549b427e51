/*
 * Checks the program's settings, its registered application and its directory helper. Environment
 * variables and the application are set through scoped objects, so where a block closes decides
 * what the next call sees. The application can be fetched only while one is registered and only on
 * the event loop's thread: the first breach raises an error, the second ends the process.
 */
#include "platform/runtime/logging.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/project_dirs.hpp"
#include "velkor/core/settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/runtime/errors.hpp"
#include "support/error_of.hpp"
#include "support/fake_app.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_project.hpp"
#include "velkor/core/settings_contract.hpp"

namespace velkor::env {
namespace {

namespace fs = std::filesystem;
using velkor::testing::FakeApp;
using velkor::testing::TempProject;

TEST(Env, Settings) {
  EXPECT_EQ(VELKOR_DIR, ".velkor");
  EXPECT_EQ(PROJECT_CONFIG_FILE, "config.json");
  EXPECT_EQ(LOGGING_LEVEL, platform::runtime::logging::Level::DEBUG);
}

// The addresses' defaults are the configure-time VELKOR_DEFAULT_<NAME> values, which the settings
// contract alone holds; the environment overrides them at each call.
TEST(Env, AddressDefaultsAreTheConfiguredOnes) {
  // Both variables are unset first, so values from the shell running the tests can't hide the
  // defaults.
  velkor::testing::ScopedEnvVar index("VELKOR_PACKAGE_INDEX_URL", std::nullopt);
  velkor::testing::ScopedEnvVar site("VELKOR_SITE_URL", std::nullopt);
  EXPECT_EQ(PACKAGE_INDEX_URL(), CONFIGURED_PACKAGE_INDEX_URL);
  EXPECT_EQ(settings_contract::compiled_default(settings_contract::PACKAGE_INDEX_URL),
            CONFIGURED_PACKAGE_INDEX_URL);
  EXPECT_EQ(SITE_URL(), CONFIGURED_SITE_URL);
  // The readme address is derived from the site address, so it follows the same default.
  EXPECT_EQ(README_URL(), std::string(CONFIGURED_SITE_URL) + "/README.md");
  {
    velkor::testing::ScopedEnvVar set("VELKOR_PACKAGE_INDEX_URL", "http://index.test:9");
    EXPECT_EQ(PACKAGE_INDEX_URL(), "http://index.test:9");
  }
  // An empty variable counts as unset and yields the default, not an empty address.
  velkor::testing::ScopedEnvVar empty("VELKOR_PACKAGE_INDEX_URL", "");
  EXPECT_EQ(PACKAGE_INDEX_URL(), CONFIGURED_PACKAGE_INDEX_URL);
}

TEST(Env, GetAppRaisesWhenNothingIsRegistered) {
  try {
    get_app();
    FAIL() << "no error";
  } catch (const platform::runtime::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "No application is registered");
  }
}

TEST(Env, RegisteredAppIsSeenOnTheLoopThread) {
  FakeApp app;
  {
    // The inner block bounds the registration. Once it closes, get_app raises again, while app
    // itself lives on so its recorded prints can be read.
    velkor::testing::ScopedApp registration(app);
    get_app().print("styled", "red");
  }
  EXPECT_EQ(app.prints, (std::vector<FakeApp::Print>{{"styled", "red"}}));
  EXPECT_THROW(get_app(), platform::runtime::RuntimeError);
}

// A worker is handed what it needs: asking for the application there stops the program at once,
// in every build, naming the caller.
TEST(EnvDeathTest, GetAppOffTheLoopThreadAborts) {
  // The threadsafe style runs the test program afresh for the child process, which suits a
  // statement that starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeApp app;
  velkor::testing::ScopedApp registration(app);
  // An application is registered here, so the abort can only come from the calling thread. Joining
  // keeps the child alive until the lambda has run, and the pattern accepts any line number.
  EXPECT_DEATH(std::thread([] { get_app(); }).join(),
               "env_test\\.cpp:[0-9]+: .*called off the event loop's thread");
}

TEST(Env, MakeDirs) {
  TempProject project;
  make_dirs("a/b/c");
  EXPECT_TRUE(fs::is_directory("a/b/c"));
  // Directories that already exist are no error, nor is a trailing slash.
  EXPECT_NO_THROW(make_dirs("a/b/c"));
  EXPECT_NO_THROW(make_dirs("a/b/"));
  TempProject::write("file", "");
  struct Row {
    const char* path;
    const char* message;
  };
  // The error names the path that failed, not always the one asked for: for file/x/y it is the
  // parent file/x, since file is a plain file and can't hold it.
  for (const Row row : {Row{"file", "[Errno 17] File exists: 'file'"},
                        Row{"file/x", "[Errno 20] Not a directory: 'file/x'"},
                        Row{"file/x/y", "[Errno 20] Not a directory: 'file/x'"}}) {
    try {
      make_dirs(row.path);
      ADD_FAILURE() << row.path;
    } catch (const platform::runtime::FileError& e) {
      EXPECT_STREQ(e.what(), row.message);
    }
  }
}

// The project command time-out: the compiled default, or a finite number of seconds above 0.
TEST(Env, ProjectCommandTimeoutSetting) {
  struct Row {
    std::optional<std::string> value;  // nullopt: unset
    std::optional<double> seconds;     // nullopt: the call raises
  };
  // Empty text means the default and surrounding spaces are accepted. The nan and inf rows matter
  // because a plain "not above 0" test would let both through.
  const Row rows[] = {
      {std::nullopt, 1800},
      {"", 1800},
      {"5", 5},
      {"0.5", 0.5},
      {" 7 ", 7},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const Row& row : rows) {
    // Quotes make the empty and padded values visible in a failure and set them apart from the
    // unset case.
    const std::string label = row.value ? "'" + *row.value + "'" : "unset";
    {
      velkor::testing::ScopedEnvVar var("VELKOR_PROJECT_COMMAND_TIMEOUT", row.value);
      // A bad value never fails the reload or the backend settings.
      ASSERT_NO_THROW(detail::reload_backend_settings()) << label;
      EXPECT_NO_THROW(API_VERSION()) << label;
      if (row.seconds) {
        EXPECT_EQ(PROJECT_COMMAND_TIMEOUT(), *row.seconds) << label;
      } else {
        for (int i = 0; i < 2; ++i) {  // it fails every call, never falls back
          // The message below dereferences row.value, so a row that expects an error must always
          // carry a value.
          EXPECT_EQ(velkor::testing::error_of<platform::runtime::ValueError>(
                        [] { PROJECT_COMMAND_TIMEOUT(); }),
                    "VELKOR_PROJECT_COMMAND_TIMEOUT must be a positive number of seconds, not '" +
                        *row.value + "'")
              << label;
        }
      }
    }
    // Runs after the variable's scope has closed, so the settings aren't left as loaded under this
    // row's value.
    detail::reload_backend_settings();
  }
}

}  // namespace
}  // namespace velkor::env
