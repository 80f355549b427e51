#pragma once
// A benchmark's project: a fresh folder (under `base`) holding the root of a registered
// application that prints nothing, with an empty goal record. Removed with everything in it.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "velkor/core/app.hpp"
#include "velkor/core/goal_record.hpp"

namespace velkor::testing {

class QuietBenchApp : public env::App {
 public:
  using App::App;
  void print(std::string_view, std::string_view) override {}
};

struct BenchProject {
  explicit BenchProject(
      const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    std::string tmpl = (base / "velkor-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    app = std::make_unique<QuietBenchApp>(root);
    env::register_app(app.get());
    record = std::make_shared<env::GoalRecord>();
    app->set_issue(record);
  }
  ~BenchProject() {
    env::register_app(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  BenchProject(const BenchProject&) = delete;
  BenchProject& operator=(const BenchProject&) = delete;

  std::filesystem::path root;
  std::unique_ptr<QuietBenchApp> app;
  std::shared_ptr<env::GoalRecord> record;
};

}  // namespace velkor::testing
