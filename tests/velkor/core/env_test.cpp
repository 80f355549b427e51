#include "velkor/core/env.hpp"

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

TEST(Env, GetAppRaisesWhenNothingIsRegistered) {
  try {
    get_app();
    FAIL() << "no error";
  } catch (const platform::runtime::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "No application is registered");
  }
}

TEST(Env, RegisteredAppIsSeenFromOtherThreads) {
  FakeApp app;
  {
    velkor::testing::ScopedApp registration(app);
    std::thread([] { get_app().print("from a worker"); }).join();
    get_app().print("styled", "red");
  }
  EXPECT_EQ(app.prints,
            (std::vector<FakeApp::Print>{{"from a worker", "default"}, {"styled", "red"}}));
  EXPECT_THROW(get_app(), platform::runtime::RuntimeError);
}

TEST(Env, MakeDirs) {
  TempProject project;
  make_dirs("a/b/c");
  EXPECT_TRUE(fs::is_directory("a/b/c"));
  EXPECT_NO_THROW(make_dirs("a/b/c"));
  EXPECT_NO_THROW(make_dirs("a/b/"));
  TempProject::write("file", "");
  struct Row {
    const char* path;
    const char* message;
  };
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
          EXPECT_EQ(velkor::testing::error_of<platform::runtime::ValueError>(
                        [] { PROJECT_COMMAND_TIMEOUT(); }),
                    "VELKOR_PROJECT_COMMAND_TIMEOUT must be a positive number of seconds, not '" +
                        *row.value + "'")
              << label;
        }
      }
    }
    detail::reload_backend_settings();
  }
}

}  // namespace
}  // namespace velkor::env
