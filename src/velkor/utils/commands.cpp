// Slash-command parsing.

#include "velkor/utils/commands.hpp"

#include "platform/runtime/errors.hpp"
#include "platform/text/text.hpp"

namespace velkor::utils {
namespace text = platform::text;
namespace runtime = platform::runtime;

namespace {

// The open-quote state of the command line being handled, shared by the whole process;
// CommandLineScope sets and restores it.
bool& open_quote_flag() {
  static bool open_quote = false;
  return open_quote;
}

}  // namespace

std::optional<ParsedCommand> parse_command(std::string_view input) {
  std::string trimmed = text::strip(input);
  if (trimmed.empty() || trimmed[0] != '/') return std::nullopt;
  // "\r\n" goes first, or its "\r" would stay behind in a word.
  const std::string one_line = text::replace(text::replace(trimmed, "\r\n", " "), "\n", " ");
  std::vector<std::string> words;
  bool fell_back = false;
  try {
    words = text::shell_split(one_line);
  } catch (const runtime::ValueError&) {
    // An unbalanced quote or a trailing backslash: plain words instead of an error.
    words = text::split(trimmed);
    fell_back = true;
  }
  if (words.empty()) return std::nullopt;
  ParsedCommand parsed;
  parsed.command = words.front();
  parsed.params.assign(words.begin() + 1, words.end());
  // A trailing backslash also leads to the fallback, so falling back alone does not prove an open
  // quote: `/testing "make` sets the flag, `/testing make\` does not.
  parsed.open_quote = fell_back && text::has_unclosed_quote(one_line);
  return parsed;
}

bool command_line_open_quote() {
  return open_quote_flag();
}

// Keeps the earlier value, so that nested scopes, ended in reverse order, each bring back the
// state they found.
CommandLineScope::CommandLineScope(bool open_quote) : previous_(open_quote_flag()) {
  open_quote_flag() = open_quote;
}

CommandLineScope::~CommandLineScope() {
  open_quote_flag() = previous_;
}

}  // namespace velkor::utils
