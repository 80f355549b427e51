#pragma once
// Approves the commands a project configuration sets, as the user does by answering y when velkor
// asks: each lint check and fix, test and build command goes into the approvals file under `home`
// (.config/velkor/approved_commands.json, mode 0600), keyed by the project's real path. Tests and
// fixtures that write .velkor/config.json themselves call this for the commands they mean to run.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/text/text.hpp"

namespace velkor::testing {

inline void approve_project_commands(const std::filesystem::path& home,
                                     const std::filesystem::path& project,
                                     const nlohmann::ordered_json& config) {
  namespace fs = std::filesystem;
  const fs::path file = home / ".config" / "velkor" / "approved_commands.json";
  nlohmann::ordered_json approvals = {{"projects", nlohmann::ordered_json::object()}};
  if (std::ifstream in{file}; in) {
    std::stringstream text;
    text << in.rdbuf();
    approvals = nlohmann::ordered_json::parse(text.str());
  }
  auto& commands = approvals["projects"][fs::canonical(project).string()];
  if (!commands.is_array()) commands = nlohmann::ordered_json::array();
  auto add = [&](const char* section, const char* key) {
    if (!config.is_object() || !config.contains(section) || !config[section].is_object()) return;
    const auto& value = config[section].value(key, nlohmann::ordered_json());
    if (!value.is_string()) return;
    // Stripped as velkor strips a command before it looks the approval up.
    std::string command = platform::text::strip(value.get<std::string>());
    if (command.empty()) return;
    for (const auto& known : commands)
      if (known == command) return;
    commands.push_back(command);
  };
  add("linting", "check");
  add("linting", "fix");
  add("testing", "command");
  add("building", "command");
  fs::create_directories(file.parent_path());
  fs::permissions(file.parent_path(), fs::perms::owner_all);
  std::ofstream(file, std::ios::trunc) << approvals.dump(2) << "\n";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace velkor::testing
