#include "velkor/command_handlers/cmd_auto_charge.hpp"

#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/text/text.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/settings.hpp"
#include "velkor/utils/app_settings.hpp"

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

// The settings as the command reads them: the balance section, and its amounts as numbers.
struct Stored {
  Json* section;
  double charge_amount;
  double trigger_balance;
};

// The stored settings, or nothing after a red line that says what is wrong with them.
std::optional<Stored> stored_settings(env::App& app) {
  Json& config = app.app_config;
  if (config.is_null() || config.empty() || !config.is_object() || !config.contains("balance")) {
    app.print("\nError: Application configuration not loaded correctly.", "red");
    return std::nullopt;
  }
  Json& section = config["balance"];
  // The shell refuses such settings at start; this guards the settings in memory.
  if (!section.is_object()) {
    app.print("\nError: The balance section of " + config_file() + " is not a mapping.", "red");
    return std::nullopt;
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
      return std::nullopt;
    }
  }
  return Stored{&section, *current_charge, *current_trigger};
}

// What the words ask for: the status, and the amounts (the stored ones when only the status is
// given).
struct Request {
  bool enabled;
  double charge_amount;
  double trigger_balance;
};

// The new charge amount and trigger balance given as words, or nothing after a red line.
std::optional<std::pair<double, double>> amounts_of(env::App& app, const std::string& charge_word,
                                                    const std::string& trigger_word) {
  const auto charge = text::parse_finite_float(charge_word);
  if (!charge) {
    app.print("\nError: Invalid charge amount '" + charge_word + "'. Must be a number. " +
                  std::string(USAGE),
              "red");
    return std::nullopt;
  }
  if (*charge < env::MIN_CHARGE) {
    app.print(
        "\nError: Charge amount must be at least $" + text::format_fixed(env::MIN_CHARGE, 2) + ".",
        "red");
    return std::nullopt;
  }
  const auto trigger = text::parse_finite_float(trigger_word);
  if (!trigger) {
    app.print("\nError: Invalid trigger balance '" + trigger_word + "'. Must be a number. " +
                  std::string(USAGE),
              "red");
    return std::nullopt;
  }
  if (*trigger < MIN_TRIGGER_BALANCE) {
    app.print("\nError: Trigger balance must be at least $1.00.", "red");
    return std::nullopt;
  }
  return std::pair{*charge, *trigger};
}

// The request the words make, or nothing after a red line that says how they are wrong.
std::optional<Request> request_of(env::App& app, const std::vector<std::string>& words,
                                  const Stored& stored) {
  if (words.empty()) {
    app.print("\nError: Missing <on|off> parameter. " + std::string(USAGE), "red");
    return std::nullopt;
  }
  const std::string status = text::lower(words[0]);
  bool enabled = false;
  if (status == "on") {
    enabled = true;
  } else if (status != "off") {
    app.print(
        "\nError: Invalid status '" + status + "'. Must be 'on' or 'off'. " + std::string(USAGE),
        "red");
    return std::nullopt;
  }
  if (words.size() != 1 && words.size() != 3) {
    app.print(
        "\nError: Charge amount and trigger balance must be provided together or not at all. " +
            std::string(USAGE),
        "red");
    return std::nullopt;
  }
  if (words.size() == 1) return Request{enabled, stored.charge_amount, stored.trigger_balance};
  const auto amounts = amounts_of(app, words[1], words[2]);
  if (!amounts) return std::nullopt;
  return Request{enabled, amounts->first, amounts->second};
}

}  // namespace

void cmd_auto_charge(env::App& app, std::optional<std::vector<std::string>> params) {
  const std::optional<Stored> stored = stored_settings(app);
  if (!stored) return;
  const std::vector<std::string> words = params.value_or(std::vector<std::string>{});
  const std::optional<Request> request = request_of(app, words, *stored);
  if (!request) return;

  Json& section = *stored->section;
  section["auto_charge"] = request->enabled;
  section["charge_amount"] = Json(request->charge_amount);
  section["trigger_balance"] = Json(request->trigger_balance);
  try {
    // The one settings writer: atomic, so a failed write never loses the stored token.
    utils::write_app_config(app.app_config);
  } catch (const std::exception& e) {
    app.print("\nError saving configuration to " + config_file() + ": " + e.what(), "red");
    return;
  }
  app.print("\nAuto-charge settings updated successfully:", "green");
  app.print(std::string("  Status: ") + (request->enabled ? "ON" : "OFF"));
  app.print("  Charge Amount: $" + text::format_fixed(request->charge_amount, 2));
  app.print("  Trigger Balance: $" + text::format_fixed(request->trigger_balance, 2));
}

}  // namespace velkor::command_handlers::cmd_auto_charge
