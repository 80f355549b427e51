// The shell-command policy. The listed rules come first, in their order, with their messages; then
// checks that block what a shell would do beyond the listed commands (substitutions, expansions,
// glued separators, commands that run commands, options that write files). All scans are linear:
// the text comes from a model and can be large.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/errors.hpp"
#include "platform/text/text.hpp"
#include "velkor/ai/tools/tool_catalog.hpp"
#include "velkor/ai/tools/tool_support.hpp"

namespace velkor::ai::tools::tool_support {

namespace rt = platform::runtime;
namespace text = platform::text;

namespace {

constexpr std::string_view REDIRECTION_MESSAGE =
    "BLOCKED: Output redirection operators ('>', '>>', '1>', '1>>', '2>', '2>>', '&>', '&>>') are "
    "not allowed.";
constexpr std::string_view FIND_MESSAGE =
    "BLOCKED: The '-exec' and '-execdir' options are not allowed for the 'find' command.";
constexpr std::string_view SED_MESSAGE =
    "BLOCKED: The '-i' (in-place) option is not allowed for the 'sed' command.";
constexpr std::string_view SYNTAX_MESSAGE =
    "BLOCKED: Command substitution, process substitution, variable expansion, subshells, input "
    "redirection, line breaks, control characters and command separators joined to other text are "
    "not allowed.";
constexpr std::string_view ENVIRONMENT_MESSAGE =
    "BLOCKED: Commands that run other commands or show environment variables ('env', 'printenv', "
    "'set', 'time', 'ps e', files under /proc) are not allowed.";
constexpr std::string_view FIND_WRITE_MESSAGE =
    "BLOCKED: The '-ok', '-okdir', '-delete', '-fls', '-fprint', '-fprint0' and '-fprintf' options "
    "are not allowed for the 'find' command.";
constexpr std::string_view SED_SCRIPT_MESSAGE =
    "BLOCKED: sed scripts that write files or run commands ('w', 'W', 'e', the 'w' and 'e' flags "
    "of "
    "'s'), script files ('-f') and scripts that cannot be read are not allowed.";

constexpr std::string_view UNSPLITTABLE_MESSAGE =
    "BLOCKED: The command could not be parsed as shell words (an unclosed quotation or a trailing "
    "backslash).";

Verdict blocked(std::string_view message) {
  return {true, std::string(message)};
}
const Verdict NOT_BLOCKED{false, std::nullopt};

bool is_separator(std::string_view w) {
  return w == "|" || w == "||" || w == "&&" || w == "&" || w == ";";
}

bool is_allowed(std::string_view word) {
  const auto& list = tool_catalog::ALLOWED_SHELL_COMMANDS;
  return std::find(list.begin(), list.end(), word) != list.end();
}

std::string allow_list_message(std::string_view word) {
  std::string out = "BLOCKED: Command '";
  out += word;
  out += "' is not authorised. Only the following commands are allowed: ";
  bool first = true;
  for (auto entry : tool_catalog::ALLOWED_SHELL_COMMANDS) {
    if (!first) out += ", ";
    out += entry;
    first = false;
  }
  out += ".";
  return out;
}

// A configuration section as the policy reads it: missing gives the default, present must be a
// mapping whose entries are text or null.
std::string project_command(const Json& config, const char* section, const char* entry) {
  auto s = config.find(section);
  if (s == config.end()) return "";
  if (!s->is_object()) {
    throw rt::ValueError(std::string("project configuration section '") + section +
                         "' is not a mapping");
  }
  auto e = s->find(entry);
  if (e == s->end() || e->is_null()) return "";
  if (!e->is_string()) {
    throw rt::ValueError(std::string("project configuration entry '") + section + "." + entry +
                         "' is not text");
  }
  return text::strip(e->get<std::string>());
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// ---- syntax scan ----

// Whether the text is free of everything a POSIX shell (or bash) would do beyond running the
// words: substitutions, expansions, subshells, input redirection, line breaks, control characters
// and separators glued to other text.
bool syntax_is_plain(std::string_view s) {
  const std::size_t n = s.size();
  // Per byte: true when it is an unquoted, unescaped shell character.
  std::vector<unsigned char> plain(n, 0);
  enum { OUT, SINGLE, DOUBLE } state = OUT;
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    // C1 controls (U+0080-U+009F) are encoded C2 80 .. C2 9F.
    if (c == 0xc2 && i + 1 < n && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      return false;
    }
    if (state == SINGLE) {
      if (c == '\'') state = OUT;
      continue;
    }
    if (c == '`') return false;
    if (c == '\\') {
      // Outside quotes it makes any next character literal; inside double quotes only these.
      if (i + 1 < n) {
        const char next = s[i + 1];
        if (state == OUT || next == '$' || next == '`' || next == '"' || next == '\\') ++i;
      }
      continue;
    }
    if (c == '$') {
      const bool at_end = i + 1 == n;
      const bool harmless = at_end || is_blank(s[i + 1]) || (state == DOUBLE && s[i + 1] == '"');
      if (!harmless) return false;
      continue;
    }
    if (state == DOUBLE) {
      if (c == '"') state = OUT;
      continue;
    }
    if (c == '\'') {
      state = SINGLE;
      continue;
    }
    if (c == '"') {
      state = DOUBLE;
      continue;
    }
    if (c == '<' || c == '(' || c == ')') return false;
    plain[i] = 1;
  }
  auto is_op = [&](std::size_t i) {
    return plain[i] && (s[i] == ';' || s[i] == '&' || s[i] == '|');
  };
  for (std::size_t i = 0; i < n;) {
    if (!is_op(i)) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < n && is_op(end)) ++end;
    const bool bounded_left = i == 0 || (plain[i - 1] && is_blank(s[i - 1]));
    const bool bounded_right = end == n || (plain[end] && is_blank(s[end]));
    if (!bounded_left || !bounded_right || !is_separator(s.substr(i, end - i))) return false;
    i = end;
  }
  return true;
}

// ---- words and simple commands ----

bool is_cluster(std::string_view w) {
  return w.size() > 1 && w[0] == '-' && w[1] != '-';
}

bool cluster_has(std::string_view w, std::string_view letters) {
  return is_cluster(w) && w.substr(1).find_first_of(letters) != std::string_view::npos;
}

bool starts(std::string_view w, std::string_view prefix) {
  return w.substr(0, prefix.size()) == prefix;
}

// A command word and the words after it, up to the next separator word.
struct SimpleCommand {
  std::string_view word;
  std::vector<std::string_view> args;
};

std::vector<SimpleCommand> simple_commands(const std::vector<std::string>& words,
                                           const std::vector<bool>& is_command_word) {
  std::vector<SimpleCommand> out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!is_command_word[i]) continue;
    SimpleCommand c{words[i], {}};
    for (std::size_t j = i + 1; j < words.size() && !is_separator(words[j]); ++j) {
      c.args.push_back(words[j]);
    }
    out.push_back(std::move(c));
  }
  return out;
}

// ---- the sed look ----

enum class SedVerdict { OK, IN_PLACE, SCRIPT };

// The words after one `sed`, up to a separator: in-place options, then script files and the
// scripts themselves.
SedVerdict check_sed_look(const std::vector<std::string_view>& look) {
  for (auto w : look) {
    if (starts(w, "-i") || w == "--in-place" || starts(w, "--i")) return SedVerdict::IN_PLACE;
    if (is_cluster(w)) {
      for (char c : w.substr(1)) {
        if (c == 'e' || c == 'f' || c == 'l') break;
        if (c == 'i') return SedVerdict::IN_PLACE;
      }
    }
  }
  std::vector<std::string_view> scripts;
  std::optional<std::string_view> first_operand;
  bool options_done = false;
  for (std::size_t k = 0; k < look.size(); ++k) {
    const auto w = look[k];
    auto next_value = [&]() -> std::optional<std::string_view> {
      if (k + 1 < look.size()) return look[++k];
      return std::nullopt;
    };
    if (options_done || w == "-" || w.empty() || w[0] != '-') {
      if (!first_operand) first_operand = w;
      continue;
    }
    if (w == "--") {
      options_done = true;
      continue;
    }
    if (starts(w, "--fi") || cluster_has(w, "f")) return SedVerdict::SCRIPT;
    if (starts(w, "--e") || starts(w, "--l")) {
      const auto eq = w.find('=');
      std::optional<std::string_view> value;
      if (eq != std::string_view::npos) {
        value = w.substr(eq + 1);
      } else {
        value = next_value();
      }
      if (starts(w, "--e") && value) scripts.push_back(*value);
      continue;
    }
    if (is_cluster(w)) {
      for (std::size_t p = 1; p < w.size(); ++p) {
        if (w[p] != 'e' && w[p] != 'l') continue;
        std::optional<std::string_view> value;
        if (p + 1 < w.size()) {
          value = w.substr(p + 1);
        } else {
          value = next_value();
        }
        if (w[p] == 'e' && value) scripts.push_back(*value);
        break;
      }
    }
  }
  if (scripts.empty() && first_operand) scripts.push_back(*first_operand);
  for (auto script : scripts) {
    if (!detail::sed_script_is_safe(script)) return SedVerdict::SCRIPT;
  }
  return SedVerdict::OK;
}

// ---- the checks per simple command ----

bool has_path_component(std::string_view path, std::string_view name) {
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    if (path.substr(start, slash - start) == name) return true;
    start = slash + 1;
  }
  return false;
}

bool runs_commands_or_shows_environment(const std::vector<SimpleCommand>& commands,
                                        const std::vector<std::string>& words) {
  for (const auto& c : commands) {
    if (c.word == "env" || c.word == "printenv" || c.word == "set") return true;
    if (c.word == "time" && !c.args.empty()) return true;
    if (c.word == "ps") {
      for (auto a : c.args) {
        const bool letters = !a.empty() && std::all_of(a.begin(), a.end(), [](char ch) {
          return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
        });
        if (letters && a.find('e') != std::string_view::npos) return true;
      }
    }
  }
  for (const auto& w : words) {
    if (w == "/proc" || starts(w, "/proc/")) return true;
    if (has_path_component(w, "environ")) return true;
  }
  return false;
}

bool uniq_has_output_file(const std::vector<std::string_view>& args) {
  int operands = 0;
  bool options_done = false;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const auto a = args[k];
    if (options_done || a == "-" || a.empty() || a[0] != '-') {
      ++operands;
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    if (a == "-f" || a == "-s" || a == "-w" || a == "--skip-fields" || a == "--skip-chars" ||
        a == "--check-chars") {
      ++k;  // its value
    }
  }
  return operands >= 2;
}

bool writes_files(const SimpleCommand& c) {
  const auto any = [&](auto pred) { return std::any_of(c.args.begin(), c.args.end(), pred); };
  if (c.word == "sort") {
    return any([](std::string_view a) {
      return cluster_has(a, "o") || starts(a, "--o") || starts(a, "--co");
    });
  }
  if (c.word == "uniq") return uniq_has_output_file(c.args);
  if (c.word == "tree") return any([](std::string_view a) { return cluster_has(a, "oR"); });
  if (c.word == "file") {
    return any([](std::string_view a) { return cluster_has(a, "C") || starts(a, "--co"); });
  }
  if (c.word == "less") {
    return any([](std::string_view a) {
      return cluster_has(a, "oO") || starts(a, "--log") || starts(a, "--LOG");
    });
  }
  if (c.word == "date") {
    return any([](std::string_view a) { return cluster_has(a, "s") || starts(a, "--s"); });
  }
  return false;
}

std::string write_option_message(std::string_view word) {
  return "BLOCKED: Options that write files, run programs or change the system are not allowed "
         "for the '" +
         std::string(word) + "' command.";
}

// The test command followed by plain further arguments: no separator word, nothing the syntax
// scan refuses, and no `$` or backquote at all (test runners expand $(...) themselves).
bool is_test_command_with_arguments(const std::string& cmd, const std::string& test_cmd) {
  if (cmd.size() <= test_cmd.size() || cmd.compare(0, test_cmd.size(), test_cmd) != 0) return false;
  const std::string rest = cmd.substr(test_cmd.size());
  if (!text::isspace(text::decode_utf8(rest).front())) return false;
  if (rest.find_first_of("$`") != std::string::npos || !syntax_is_plain(rest)) return false;
  std::vector<std::string> rest_words;
  try {
    rest_words = text::shell_split(rest);
  } catch (const rt::ValueError&) {
    return false;
  }
  return std::none_of(rest_words.begin(), rest_words.end(),
                      [](const std::string& w) { return is_separator(w); });
}

}  // namespace

Verdict is_command_blocked(std::string_view command, const Json& project_config,
                           const std::filesystem::path& project_root) {
  const Json empty = Json::object();
  const Json& config =
      (project_config.is_null() || project_config.empty()) ? empty : project_config;
  if (!config.is_object()) throw rt::ValueError("project configuration is not a mapping");

  (void)project_root;
  const std::string cmd = text::strip(command);
  if (cmd.empty()) return NOT_BLOCKED;
  std::vector<std::string> words;
  try {
    words = text::shell_split(cmd);
  } catch (const rt::ValueError&) {
    // A guard refuses what it cannot read, even though the shell tools check this first.
    return blocked(UNSPLITTABLE_MESSAGE);
  }
  if (cmd.find('>') != std::string::npos) return blocked(REDIRECTION_MESSAGE);

  const std::string lint_check = project_command(config, "linting", "check");
  const std::string lint_fix = project_command(config, "linting", "fix");
  if (cmd == lint_check || cmd == lint_fix) return NOT_BLOCKED;
  const std::string test_cmd = project_command(config, "testing", "command");
  if (!test_cmd.empty() && (cmd == test_cmd || is_test_command_with_arguments(cmd, test_cmd))) {
    return NOT_BLOCKED;
  }
  if (cmd == project_command(config, "building", "command")) return NOT_BLOCKED;

  std::vector<bool> is_command_word(words.size(), false);
  is_command_word[0] = true;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (is_separator(words[i])) is_command_word[i + 1] = true;
  }
  bool has_find = false;
  bool has_sed = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!is_command_word[i]) continue;
    if (!is_allowed(words[i])) return {true, allow_list_message(words[i])};
    has_find = has_find || words[i] == "find";
    has_sed = has_sed || words[i] == "sed";
  }
  if (has_find && std::any_of(words.begin(), words.end(), [](const std::string& w) {
        return w == "-exec" || w == "-execdir";
      })) {
    return blocked(FIND_MESSAGE);
  }
  // Every word `sed`, wherever it stands, starts a look up to the next separator.
  std::vector<std::vector<std::string_view>> sed_looks;
  if (has_sed) {
    for (std::size_t i = 0; i < words.size();) {
      if (words[i] != "sed") {
        ++i;
        continue;
      }
      std::vector<std::string_view> look;
      std::size_t j = i + 1;
      for (; j < words.size() && !is_separator(words[j]); ++j) look.push_back(words[j]);
      sed_looks.push_back(std::move(look));
      i = j;
    }
  }
  std::vector<SedVerdict> sed_verdicts;
  for (const auto& look : sed_looks) {
    sed_verdicts.push_back(check_sed_look(look));
    if (sed_verdicts.back() == SedVerdict::IN_PLACE) return blocked(SED_MESSAGE);
  }

  if (!syntax_is_plain(cmd)) return blocked(SYNTAX_MESSAGE);
  const auto commands = simple_commands(words, is_command_word);
  if (runs_commands_or_shows_environment(commands, words)) return blocked(ENVIRONMENT_MESSAGE);
  if (has_find && std::any_of(words.begin(), words.end(), [](const std::string& w) {
        return w == "-ok" || w == "-okdir" || w == "-delete" || w == "-fprint" || w == "-fprint0" ||
               w == "-fprintf" || w == "-fls";
      })) {
    return blocked(FIND_WRITE_MESSAGE);
  }
  if (std::find(sed_verdicts.begin(), sed_verdicts.end(), SedVerdict::SCRIPT) !=
      sed_verdicts.end()) {
    return blocked(SED_SCRIPT_MESSAGE);
  }
  for (const auto& c : commands) {
    if (writes_files(c)) return {true, write_option_message(c.word)};
  }
  return NOT_BLOCKED;
}

}  // namespace velkor::ai::tools::tool_support
