#pragma once
// /auto-charge <on|off> [charge_amount trigger_balance]: the automatic top-up of the balance, in
// the balance section of the settings file.

#include <optional>
#include <string>
#include <vector>

namespace velkor::env {
class App;
}

namespace velkor::command_handlers::cmd_auto_charge {

void cmd_auto_charge(env::App& app, std::optional<std::vector<std::string>> params);

}  // namespace velkor::command_handlers::cmd_auto_charge
