#pragma once
// Reading a slash command line.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::utils {

// A slash command: "command" is the first word with its slash, "params" the other words.
struct ParsedCommand {
  std::string command;
  std::vector<std::string> params;
  // A quote was left open, so the words were split at white space with their quotes kept.
  bool open_quote = false;
};
// Nothing when the trimmed text does not begin with "/"; otherwise shell-like words (POSIX
// quotes removed, line breaks count as blanks). An unbalanced quote or a trailing backslash falls
// back to splitting at white space; it never throws.
std::optional<ParsedCommand> parse_command(std::string_view text);

// Whether the command line that the dispatcher is running at once left a quote open (its words
// are then not what the user quoted): a command that stores its words as a shell command refuses
// them. Loop thread only.
bool command_line_open_quote();
// Sets command_line_open_quote() for the scope's lifetime (the dispatcher, around one command).
class CommandLineScope {
 public:
  explicit CommandLineScope(bool open_quote);
  ~CommandLineScope();
  CommandLineScope(const CommandLineScope&) = delete;
  CommandLineScope& operator=(const CommandLineScope&) = delete;

 private:
  bool previous_;
};

}  // namespace velkor::utils
