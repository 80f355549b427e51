#include "velkor/command_handlers/cmd_auto_commit.hpp"

#include <nlohmann/json.hpp>

#include "platform/text/text.hpp"
#include "velkor/core/app.hpp"
#include "velkor/utils/project_files.hpp"

namespace velkor::command_handlers::cmd_auto_commit {

namespace text = platform::text;
using Json = nlohmann::ordered_json;

namespace {
constexpr std::string_view USAGE = "Usage: /auto-commit <on|off>";
}  // namespace

void cmd_auto_commit(env::App& app, std::optional<std::vector<std::string>> params) {
  if (!params || params->empty()) {
    app.print("\nError: Missing <on|off> parameter. " + std::string(USAGE), "red");
    return;
  }
  const std::string status = text::lower(params->front());
  if (status != "on" && status != "off") {
    app.print(
        "\nError: Invalid status '" + status + "'. Must be 'on' or 'off'. " + std::string(USAGE),
        "red");
    return;
  }
  // A configuration that cannot be read raises here, before anything is written.
  Json config = utils::load_project_config();
  if (!config.is_object() || config.empty()) config = Json::object();
  config["auto_commit"] = status == "on";
  // The atomic writer prints this command's own save message on failure; the live copy stays.
  if (!utils::save_project_config(app, config)) return;
  app.project_config = config;
  app.print(std::string("\nAuto-commit setting updated to ") + (status == "on" ? "ON" : "OFF"),
            "green");
}

}  // namespace velkor::command_handlers::cmd_auto_commit
