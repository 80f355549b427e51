#pragma once
// A temporary project with a registered FakeApp, a goal record and a sentinel folder outside.

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/temp_project.hpp"
#include "velkor/core/checkpoints.hpp"
#include "velkor/core/goal_record.hpp"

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
  std::string checkpoint() { return checkpoints::create_new_checkpoint(app); }
  std::filesystem::path copy_of(const std::string& id, const std::string& rel) const {
    return project.root() / ".velkor" / "checkpoints" / id / rel;
  }
  static long long mtime(const std::filesystem::path& p) {
    struct stat st{};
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

// Files that are not valid UTF-8 (each vector is the whole file) and the decoder's error text.
struct DecodeVector {
  std::string bytes, error;
};
inline const std::vector<DecodeVector>& decode_vectors() {
  static const std::vector<DecodeVector> vectors = {
      {"a\xff"
       "b",
       "'utf-8' codec can't decode byte 0xff in position 1: invalid start byte"},
      {"\xe2\x82"
       "a",
       "'utf-8' codec can't decode bytes in position 0-1: invalid continuation byte"},
      {"\xe2\x82", "'utf-8' codec can't decode bytes in position 0-1: unexpected end of data"},
      {"\xed\xa0\x80",
       "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
      {"\xc0\xaf", "'utf-8' codec can't decode byte 0xc0 in position 0: invalid start byte"},
      {"\xf4\x90\x80\x80",
       "'utf-8' codec can't decode byte 0xf4 in position 0: invalid continuation byte"},
  };
  return vectors;
}

}  // namespace velkor::testing
