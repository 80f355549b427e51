/*
 * Shows the developer rate when no word is given, and otherwise checks one word and stores it as
 * dev_rate in the project configuration. Every check comes before the configuration is loaded, so
 * a refused word such as "0" or "abc" leaves the file as it was.
 */
#include "velkor/command_handlers/cmd_dev_rate.hpp"

#include <nlohmann/json.hpp>

#include "platform/text/text.hpp"
#include "velkor/core/app.hpp"
#include "velkor/utils/project_files.hpp"
#include "velkor/utils/rates.hpp"

namespace velkor::command_handlers::cmd_dev_rate {

namespace text = platform::text;
using Json = nlohmann::ordered_json;

void cmd_dev_rate(env::App& app, std::optional<std::vector<std::string>> params) {
  const std::vector<std::string> words = params.value_or(std::vector<std::string>{});
  if (words.empty()) {
    const double rate = utils::get_dev_rate(app);
    app.print("\nDeveloper rate: $" + utils::rate_display(rate) + "/h", "green");
    return;
  }
  if (words.size() > 1) {
    app.print("\nUsage: /dev-rate [rate]", "red");
    return;
  }
  // Plain decimal notation only: "inf" or "1e999" would make config.json invalid JSON.
  const auto rate = text::parse_finite_float(words.front());
  if (!rate) {
    app.print("\nError: Invalid developer rate. Please provide a positive numeric value", "red");
    return;
  }
  if (*rate <= 0) {
    app.print("\nError: Developer rate must be positive.", "red");
    return;
  }
  Json config = utils::load_project_config();
  // Assigning by key needs an object: a JSON array, for instance, would throw. A usable
  // configuration is kept whole, so its other keys are written back along with the new rate.
  if (!config.is_object() || config.empty()) config = Json::object();
  config["dev_rate"] = Json(*rate);
  if (utils::save_project_config(app, config)) {
    app.print("\nDeveloper rate set to $" + text::format_fixed(*rate, 2) + "/h.", "green");
  } else {
    app.print("\nError: Failed to save developer rate.", "red");
  }
}

}  // namespace velkor::command_handlers::cmd_dev_rate
