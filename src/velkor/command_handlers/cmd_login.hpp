#pragma once
// /login: signs the user in through the browser and stores the session.

#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"

namespace velkor::env {
class App;
}

namespace velkor::command_handlers::cmd_login {

// The submitted lines are not used.
platform::runtime::Async<void> cmd_login(env::App& app,
                                         std::optional<std::vector<std::string>> lines);

}  // namespace velkor::command_handlers::cmd_login
