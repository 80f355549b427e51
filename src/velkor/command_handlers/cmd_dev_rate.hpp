#pragma once
// /dev-rate [rate]: shows or sets the developer's hourly rate, dev_rate of the project
// configuration.

#include <optional>
#include <string>
#include <vector>

namespace velkor::env {
class App;
}

namespace velkor::command_handlers::cmd_dev_rate {

void cmd_dev_rate(env::App& app, std::optional<std::vector<std::string>> params);

}  // namespace velkor::command_handlers::cmd_dev_rate
