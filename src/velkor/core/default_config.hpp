#pragma once
// The content of a new project's configuration file.

#include <nlohmann/json.hpp>

namespace velkor::default_config {

const nlohmann::ordered_json& DEFAULT_PROJECT_CONFIG();

}  // namespace velkor::default_config
