#pragma once

// /logout: ends the login state on this machine and removes the stored refresh token.

namespace velkor::env {
class App;
}

namespace velkor::command_handlers::cmd_logout {

void cmd_logout(env::App& app);

}  // namespace velkor::command_handlers::cmd_logout
