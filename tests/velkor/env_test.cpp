/*
 * Covers the environment module: its fixed settings, the registry behind get_app and the creation
 * of directories. An application counts as registered only while a ScopedApp lives, and get_app
 * throws outside that span.
 */
#include "velkor/env.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "platform/runtime/errors.hpp"
#include "support/fake_app.hpp"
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

// Needs a state with no live ScopedApp, so a registration must not outlast the test that made it.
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
    // Joined at once, so the worker's print is recorded first and app is not used by two threads
    // together.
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
  // The message names the first path that cannot be created: for file/x/y that is file/x, since
  // file is no directory.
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

}  // namespace
}  // namespace velkor::env
