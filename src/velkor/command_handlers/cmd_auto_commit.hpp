#pragma once
// /auto-commit <on|off>: whether a goal's changes are committed when it carries no commit
// directive; the project configuration's auto_commit, in the file and in the live copy.

#include <optional>
#include <string>
#include <vector>

namespace velkor::env {
class App;
}

namespace velkor::command_handlers::cmd_auto_commit {

void cmd_auto_commit(env::App& app, std::optional<std::vector<std::string>> params);

}  // namespace velkor::command_handlers::cmd_auto_commit
