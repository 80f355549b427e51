#pragma once
// A temporary project with a registered FakeApp, a goal record and a sentinel folder outside.

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/temp_project.hpp"
#include "velkor/checkpoints.hpp"
#include "velkor/env.hpp"

namespace velkor::testing {

struct ToolProject {
  ToolProject() {
    app.set_issue(record);
    outside = project.root().string() + "-outside";
    std::filesystem::create_directories(outside);
    TempProject::write(outside / "sentinel.txt", "keep");
    sentinel_mtime = mtime(outside / "sentinel.txt");
  }
  ~ToolProject() {
    std::error_code ec;
    std::filesystem::remove_all(outside, ec);
  }
  // A current checkpoint, as the goal pipeline makes before code is written.
  std::string checkpoint() { return checkpoints::create_new_checkpoint(); }
  std::filesystem::path copy_of(const std::string& id, const std::string& rel) const {
    return project.root() / ".velkor" / "checkpoints" / id / rel;
  }
  static long long mtime(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  }
  bool sentinel_intact() const {
    return TempProject::read(outside / "sentinel.txt") == "keep" &&
           mtime(outside / "sentinel.txt") == sentinel_mtime;
  }
  std::string read(const std::string& rel) const { return TempProject::read(project.root() / rel); }
  void write(const std::string& rel, const std::string& text) const {
    std::filesystem::create_directories((project.root() / rel).parent_path());
    TempProject::write(project.root() / rel, text);
  }

  TempProject project;
  FakeApp app;  // built inside the project's scope, so its project_root is the project
  ScopedApp scoped{app};
  std::shared_ptr<env::GoalRecord> record = std::make_shared<env::GoalRecord>();
  std::filesystem::path outside;
  long long sentinel_mtime = 0;
};

}  // namespace velkor::testing
