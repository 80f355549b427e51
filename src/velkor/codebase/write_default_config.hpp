#pragma once
// Creates the project configuration file, VELKOR_DIR/PROJECT_CONFIG_FILE, when nothing is there.

#include <string>

#include <nlohmann/json.hpp>

namespace velkor::env {
class App;
}  // namespace velkor::env

namespace velkor::write_default_config {

// Writes DEFAULT_PROJECT_CONFIG when nothing exists at the path, and
// prints "\nCreated <path>" in green. The file appears whole or not at all; one created meanwhile
// by someone else is left alone. A link there, or .velkor as a link, is refused
// (LinkRefusedError) and nothing is written. Errors (FileError) reach the caller.
void write_default_config(env::App& app);

namespace detail {
// write_default_config with the content given.
void write_default_config(env::App& app, const nlohmann::ordered_json& content);
}  // namespace detail

}  // namespace velkor::write_default_config
