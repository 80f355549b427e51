#include "velkor/command_handlers/cmd_auto_charge.hpp"

#include <cmath>
#include <exception>

#include <nlohmann/json.hpp>

#include "platform/text/text.hpp"
#include "velkor/env.hpp"
#include "velkor/utils.hpp"

namespace velkor::command_handlers::cmd_auto_charge {

namespace text = platform::text;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view USAGE = "Usage: /auto-charge <on|off> [charge_amount trigger_balance]";
constexpr double MIN_TRIGGER_BALANCE = 1.00;

std::string config_file() {
  return std::string(env::APP_CONFIG_FILE);
}

// A stored amount: a finite number (never a boolean) or a text in plain decimal notation.
std::optional<double> stored_amount(const Json& section, const char* key, int fallback) {
  const auto it = section.find(key);
  if (it == section.end()) return static_cast<double>(fallback);
  if (it->is_number()) {
    const double v = it->get<double>();
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
  }
  if (it->is_string()) return text::parse_finite_float(it->get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace

void cmd_auto_charge(std::optional<std::vector<std::string>> params) {
  env::App& app = env::get_app();
  Json& config = app.app_config;
  if (config.is_null() || config.empty() || !config.is_object() || !config.contains("balance")) {
    app.print("\nError: Application configuration not loaded correctly.", "red");
    return;
  }
  Json& section = config["balance"];
  // The shell refuses such settings at start; this guards the settings in memory.
  if (!section.is_object()) {
    app.print("\nError: The balance section of " + config_file() + " is not a mapping.", "red");
    return;
  }
  const auto current_charge = stored_amount(section, "charge_amount", env::DEFAULT_CHARGE_AMOUNT);
  const auto current_trigger =
      stored_amount(section, "trigger_balance", env::DEFAULT_TRIGGER_BALANCE);
  for (const auto& [key, value] : {std::pair{"charge_amount", current_charge},
                                   std::pair{"trigger_balance", current_trigger}}) {
    if (!value) {
      app.print(
          "\nError: The stored " + std::string(key) + " in " + config_file() + " is not a number.",
          "red");
      return;
    }
  }

  const std::vector<std::string> words = params.value_or(std::vector<std::string>{});
  if (words.empty()) {
    app.print("\nError: Missing <on|off> parameter. " + std::string(USAGE), "red");
    return;
  }
  const std::string status = text::lower(words[0]);
  bool enabled = false;
  if (status == "on") {
    enabled = true;
  } else if (status != "off") {
    app.print(
        "\nError: Invalid status '" + status + "'. Must be 'on' or 'off'. " + std::string(USAGE),
        "red");
    return;
  }

  double charge_amount = *current_charge;
  double trigger_balance = *current_trigger;
  if (words.size() != 1 && words.size() != 3) {
    app.print(
        "\nError: Charge amount and trigger balance must be provided together or not at all. " +
            std::string(USAGE),
        "red");
    return;
  }
  if (words.size() == 3) {
    const auto charge = text::parse_finite_float(words[1]);
    if (!charge) {
      app.print("\nError: Invalid charge amount '" + words[1] + "'. Must be a number. " +
                    std::string(USAGE),
                "red");
      return;
    }
    if (*charge < env::MIN_CHARGE) {
      app.print("\nError: Charge amount must be at least $" +
                    text::format_fixed(env::MIN_CHARGE, 2) + ".",
                "red");
      return;
    }
    const auto trigger = text::parse_finite_float(words[2]);
    if (!trigger) {
      app.print("\nError: Invalid trigger balance '" + words[2] + "'. Must be a number. " +
                    std::string(USAGE),
                "red");
      return;
    }
    if (*trigger < MIN_TRIGGER_BALANCE) {
      app.print("\nError: Trigger balance must be at least $1.00.", "red");
      return;
    }
    charge_amount = *charge;
    trigger_balance = *trigger;
  }

  section["auto_charge"] = enabled;
  section["charge_amount"] = Json(charge_amount);
  section["trigger_balance"] = Json(trigger_balance);
  try {
    // The one settings writer: atomic, so a failed write never loses the stored token.
    utils::write_app_config(config);
  } catch (const std::exception& e) {
    app.print("\nError saving configuration to " + config_file() + ": " + e.what(), "red");
    return;
  }
  app.print("\nAuto-charge settings updated successfully:", "green");
  app.print(std::string("  Status: ") + (enabled ? "ON" : "OFF"));
  app.print("  Charge Amount: $" + text::format_fixed(charge_amount, 2));
  app.print("  Trigger Balance: $" + text::format_fixed(trigger_balance, 2));
}

}  // namespace velkor::command_handlers::cmd_auto_charge
