#pragma once
// /logout: ends the login state on this machine and removes the stored refresh token.

namespace velkor::command_handlers::cmd_logout {

void cmd_logout();

}  // namespace velkor::command_handlers::cmd_logout
