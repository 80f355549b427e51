/*
 * Runs the default config writer against real files in temporary projects and checks both the
 * bytes on disk and the messages recorded by a FakeApp. Paths are relative, so a TempProject has
 * to exist before a test touches .velkor. The cases cover a first write, a path that is already
 * taken, a symbolic link, escaping, file mode and a write that fails halfway. Many of them end by
 * listing .velkor, which shows up a leftover temporary file as well as a wrong result.
 */
#include "velkor/codebase/write_default_config.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/misc/misc.hpp"
#include "platform/runtime/errors.hpp"
#include "support/fake_app.hpp"
#include "support/temp_project.hpp"
#include "velkor/core/default_config.hpp"
#include "velkor/utils/project_files.hpp"

namespace velkor::write_default_config {
namespace {

namespace fs = std::filesystem;
using platform::runtime::FileError;
using velkor::testing::FakeApp;
using velkor::testing::TempProject;

const char* const DEFAULT_TEXT = R"({
  "ignore": [
    "**/.git",
    ".velkor",
    "**/node_modules",
    "**/__pycache__",
    "**/.venv",
    "build",
    "dist"
  ],
  "linting": {
    "enabled": false,
    "check": "",
    "fix": ""
  },
  "building": {
    "enabled": false,
    "command": ""
  },
  "testing": {
    "enabled": false,
    "command": ""
  },
  "auto_commit": false
})";

// Sorted because directory_iterator gives no fixed order, so the result can be compared with a
// literal list.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteDefaultConfig, CreatesTheFileAndPrintsOnce) {
  TempProject project;
  FakeApp app;
  write_default_config(app);
  EXPECT_EQ(TempProject::read(".velkor/config.json"), DEFAULT_TEXT);
  EXPECT_EQ(app.prints, (std::vector<FakeApp::Print>{{"\nCreated .velkor/config.json", "green"}}));
  EXPECT_EQ(entries(".velkor"), std::vector<std::string>{"config.json"});
  EXPECT_EQ(utils::project_config_text(default_config::DEFAULT_PROJECT_CONFIG()), DEFAULT_TEXT);
}

TEST(WriteDefaultConfig, LeavesAnythingAtThePathAlone) {
  struct Row {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Row> rows = {
      {"valid file", [] { TempProject::write(".velkor/config.json", R"({"auto_commit": true})"); }},
      {"empty file", [] { TempProject::write(".velkor/config.json", ""); }},
      {"invalid JSON", [] { TempProject::write(".velkor/config.json", "{not json"); }},
      {"directory", [] { fs::create_directory(".velkor/config.json"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempProject project;
    fs::create_directory(".velkor");
    row.make();
    // symlink_status does not follow links, so the type compared later is that of the entry
    // itself.
    const auto status = fs::symlink_status(".velkor/config.json");
    const std::string before =
        fs::is_regular_file(status) ? TempProject::read(".velkor/config.json") : "";
    FakeApp app;
    write_default_config(app);
    EXPECT_TRUE(app.prints.empty());
    EXPECT_EQ(fs::symlink_status(".velkor/config.json").type(), status.type());
    if (fs::is_regular_file(status)) EXPECT_EQ(TempProject::read(".velkor/config.json"), before);
    EXPECT_FALSE(fs::exists("outside.json"));
    EXPECT_EQ(entries(".velkor"), std::vector<std::string>{"config.json"});
  }
}

TEST(WriteDefaultConfig, RefusesALinkAndWritesNothingThrough) {
  // Link targets resolve from .velkor, so "../" is the project root. The first target does not
  // exist and would be created by a write through the link; the second exists and would be
  // overwritten.
  for (const char* target : {"../outside.json", "../hello.txt"}) {
    SCOPED_TRACE(target);
    TempProject project;
    TempProject::write("hello.txt", "hello");
    fs::create_directory(".velkor");
    fs::create_symlink(target, ".velkor/config.json");
    FakeApp app;
    try {
      write_default_config(app);
      ADD_FAILURE() << "no refusal";
    } catch (const platform::misc::LinkRefusedError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Refusing to write .velkor/config.json: it is a symbolic link.");
    }
    EXPECT_TRUE(app.prints.empty());
    EXPECT_TRUE(fs::is_symlink(".velkor/config.json"));
    EXPECT_FALSE(fs::exists("outside.json"));
    EXPECT_EQ(TempProject::read("hello.txt"), "hello");
    EXPECT_EQ(entries(".velkor"), std::vector<std::string>{"config.json"});
  }
}

TEST(WriteDefaultConfig, NonAsciiBecomesEscapes) {
  TempProject project;
  FakeApp app;
  nlohmann::ordered_json content = {
      {"name", "café"}, {"face", "\xF0\x9F\x98\x80"}, {"empty", nlohmann::ordered_json::array()}};
  detail::write_default_config(app, content);
  EXPECT_EQ(TempProject::read(".velkor/config.json"),
            "{\n  \"name\": \"caf\\u00e9\",\n  \"face\": \"\\ud83d\\ude00\",\n  \"empty\": []\n}");
}

TEST(WriteDefaultConfig, ModeFollowsTheUmask) {
  TempProject project;
  // With 022 the usual creation mode 0666 becomes 0666 & ~022 = 0644. The mask belongs to the
  // whole process, so the old one is put back before the checks.
  const mode_t old = ::umask(022);
  FakeApp app;
  write_default_config(app);
  ::umask(old);
  struct stat st{};
  ASSERT_EQ(::stat(".velkor/config.json", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(WriteDefaultConfig, FailedWriteLeavesNoFile) {
  TempProject project;
  // The size limit is set in a child process, because a lowered hard limit cannot in general be
  // raised again and would hamper later tests.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Ten bytes is far less than the default text, so the write fails partway. With SIGXFSZ
    // ignored the failure arrives as EFBIG instead of killing the child.
    const rlimit limit{10, 10};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    FakeApp app;
    try {
      write_default_config(app);
    } catch (const FileError& e) {
      // Exit code 0 means the expected error and no message, 2 a different error or a message, 1
      // no error at all. _exit skips destructors, so the child's copy of project cannot clean up
      // the directory the parent still inspects.
      _exit(e.errnum() == EFBIG && app.prints.empty() ? 0 : 2);
    }
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(entries(".velkor").empty());  // neither config.json nor a temporary file
}

TEST(WriteDefaultConfig, FileNamedVelkorDirRaises) {
  TempProject project;
  TempProject::write(".velkor", "x");
  FakeApp app;
  try {
    write_default_config(app);
    FAIL() << "no error";
  } catch (const FileError& e) {
    EXPECT_STREQ(e.what(), "[Errno 17] File exists: '.velkor'");
  }
  EXPECT_TRUE(app.prints.empty());
  EXPECT_EQ(TempProject::read(".velkor"), "x");
}

}  // namespace
}  // namespace velkor::write_default_config
