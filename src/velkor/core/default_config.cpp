#include "velkor/core/default_config.hpp"

namespace velkor::default_config {

const nlohmann::ordered_json& DEFAULT_PROJECT_CONFIG() {
  // Folders no scan should enter; .git and .velkor above all. Patterns are anchored at the root,
  // so the ones that recur in nested packages and repositories match at any depth.
  static const nlohmann::ordered_json config = {
      {"ignore",
       {"**/.git", ".velkor", "**/node_modules", "**/__pycache__", "**/.venv", "build", "dist"}},
      {"linting", {{"enabled", false}, {"check", ""}, {"fix", ""}}},
      {"building", {{"enabled", false}, {"command", ""}}},
      {"testing", {{"enabled", false}, {"command", ""}}},
      {"auto_commit", false},
  };
  return config;
}

}  // namespace velkor::default_config
