#pragma once
// The project settings commands' tests: a temporary project folder with a .velkor/config.json,
// and a run of a command through the command table with the at-once boundary's report.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_app.hpp"
#include "support/temp_project.hpp"
#include "velkor/app/command_input.hpp"
#include "velkor/core/default_config.hpp"
#include "velkor/utils/commands.hpp"
#include "velkor/utils/project_files.hpp"

namespace velkor::testing {

// What the first save writes in a project without a configuration: the default one, changed.
inline nlohmann::ordered_json default_config_with(const nlohmann::ordered_json& change) {
  nlohmann::ordered_json out = default_config::DEFAULT_PROJECT_CONFIG();
  out.update(change);
  return out;
}

// A configuration file without `ignore` as the commands read it: the default list first.
inline nlohmann::ordered_json with_default_ignore(const nlohmann::ordered_json& file) {
  nlohmann::ordered_json out = {{"ignore", default_config::DEFAULT_PROJECT_CONFIG().at("ignore")}};
  out.update(file);
  return out;
}

class ProjectConfigCommand : public ::testing::Test {
 protected:
  std::filesystem::path config_path() const { return project.root() / ".velkor" / "config.json"; }
  void write_config(const std::string& text) {
    std::filesystem::create_directories(project.root() / ".velkor");
    TempProject::write(config_path(), text);
  }
  void write_config(const nlohmann::ordered_json& value) { write_config(value.dump(2)); }
  std::string config_text() const { return TempProject::read(config_path()); }
  nlohmann::ordered_json config() const { return nlohmann::ordered_json::parse(config_text()); }

  // Runs `command` with `words` as the dispatcher does, and reports an ordinary error as its
  // at-once boundary does. The prints it made.
  std::vector<FakeApp::Print> dispatch(const std::string& command, std::vector<std::string> words) {
    app.prints.clear();
    app.entries.clear();
    try {
      command_input::dispatch_command(app, command, std::nullopt, std::move(words));
    } catch (const std::exception& e) {
      command_input::detail::report_command_failure(app, command, e);
    }
    return app.prints;
  }
  // Runs a typed command line as Enter does: parsed, then dispatched with what the parse found.
  std::vector<FakeApp::Print> dispatch_line(const std::string& line) {
    app.prints.clear();
    app.entries.clear();
    const auto parsed = utils::parse_command(line);
    if (!parsed) return app.prints;
    command_input::dispatch_command(app, parsed->command, std::nullopt, parsed->params,
                                    parsed->open_quote);
    return app.prints;
  }

  TempProject project;
  FakeApp app;
  ScopedApp scoped{app};
};

}  // namespace velkor::testing
