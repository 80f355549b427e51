// The shell-command policy: its rules in the order of shell_policy.hpp, but for the reading and
// the text to run (shell_reading.cpp), the path rules (shell_paths.cpp) and the project's own
// commands (shell_test_operands.cpp). This file holds the entry point that runs them in order, the
// messages, and the rules on single commands and their options. The text scans are linear (the
// text comes from a model and can be large); the work on disk is bounded per command.

#include <locale.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/misc/confined_files.hpp"
#include "platform/misc/misc.hpp"
#include "platform/runtime/errors.hpp"
#include "platform/text/text.hpp"
#include "velkor/ai/tools/shell_policy.hpp"
#include "velkor/ai/tools/shell_policy_parts.hpp"
#include "velkor/ai/tools/tool_catalog.hpp"
#include "velkor/core/protected_places.hpp"

namespace velkor::ai::tools::tool_support {

namespace policy_parts {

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
    "'set', 'time', files under /proc) are not allowed.";
constexpr std::string_view PS_MESSAGE =
    "BLOCKED: 'ps' may run only without options or operands (it then lists the user's own "
    "processes by name), and not while PS_FORMAT, PS_PERSONALITY or CMD_ENV is set: its options "
    "and those settings can show other users' processes and every process's command line and "
    "environment.";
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

constexpr std::string_view GLOB_OPTION_MESSAGE =
    "BLOCKED: Unquoted wildcards ('*', '?', '[') in words that start with '-', and unquoted braces "
    "other than '{}' in 'find' commands, are not allowed: the shell could turn them into options.";
constexpr std::string_view OUTSIDE_MESSAGE =
    "BLOCKED: The command names a path outside the project. Commands that read outside the "
    "project must go through the open_shell tool, which asks the user.";

constexpr std::string_view PROTECTED_MESSAGE =
    "BLOCKED: The command names a path inside .git/ or .velkor/ (the repository's internals and "
    "velkor's own files). Commands that read there must go through the open_shell tool, which "
    "asks the user.";
constexpr std::string_view OWN_FOLDER_MESSAGE =
    "BLOCKED: The command names a path inside one of velkor's own folders (~/.config/velkor/, "
    "~/.cache/velkor/ or its private sign-in folder), which hold its login, settings, command "
    "approvals and sign-in files. They are not the project's files: leave them alone.";
constexpr std::string_view BRACE_MESSAGE =
    "BLOCKED: Unquoted braces that hold ',' or '..' are not allowed in commands that read files: "
    "a shell that expands braces would turn them into other paths. Quote them or write the paths "
    "out.";
constexpr std::string_view TOO_MANY_PLACES_MESSAGE =
    "BLOCKED: The command's wildcards or directory changes lead to too many places to check. "
    "Name the paths directly.";
constexpr std::string_view TOO_SLOW_MESSAGE =
    "BLOCKED: The command took too long to check; name fewer places.";
constexpr std::string_view LINK_WALK_MESSAGE =
    "BLOCKED: Options that follow symbolic links while walking a directory tree are not allowed "
    "('find -L', 'find -follow', 'find -xtype', '%Y' in 'find -printf', 'grep -R', "
    "'grep --dereference-recursive', 'ls -L', 'dir -L', 'du -L', 'tree -l'): a link may lead "
    "outside the project. 'grep -r' and 'find' without them do not follow links.";
constexpr std::string_view ROOT_WALK_MESSAGE =
    "BLOCKED: Commands that walk a directory tree ('grep -r', 'grep -d recurse', 'find', 'ls -R', "
    "'dir -R', 'du', 'tree') may not start at the project root, or they would read .git/ and "
    ".velkor/. Name the folders to walk instead (for example 'grep -r x src tests', or "
    "'grep -r x *', since '*' leaves out hidden names).";
constexpr std::string_view OWN_FOLDER_WALK_MESSAGE =
    "BLOCKED: Commands that walk a directory tree ('grep -r', 'grep -d recurse', 'find', 'ls -R', "
    "'dir -R', 'du', 'tree') may not start at a folder that holds one of velkor's own folders "
    "(~/.config/velkor/, ~/.cache/velkor/ or its private sign-in folder), or they would read its "
    "login and settings. Name the folders to walk below it instead.";
constexpr std::string_view NAME_LIST_MESSAGE =
    "BLOCKED: Options that read the names of the files to open from a file or from the input "
    "('--files0-from', 'find -files0-from', 'file -f') are not allowed: those names cannot be "
    "checked.";

constexpr std::string_view QUOTED_SEPARATOR_MESSAGE =
    "BLOCKED: A quoted '|', '||', '&&', '&' or ';' standing as a word of its own is not allowed: "
    "the command is read with it as a separator. Leave it out or join it to other text.";
constexpr std::string_view CANNOT_EXPAND_MESSAGE =
    "BLOCKED: The command holds a word that cannot be expanded exactly before it runs (a '~' "
    "before a user name, or a wildcard whose names depend on whether a 'cd' before it succeeds). "
    "Write the paths out, or join the 'cd' with '&&'.";

std::string nested_walk_message(const std::string& internals) {
  return "BLOCKED: Commands that walk a directory tree ('grep -r', 'grep -d recurse', 'find', "
         "'ls -R', 'dir -R', 'du', 'tree') may not walk a tree that holds '" +
         internals +
         "' (from the project root): a .git/ or .velkor/ folder holds a repository's internals or "
         "velkor's own files. Name the folders and files beside it to walk instead.";
}

PolicyDecision blocked(std::string_view message) {
  return {true, std::string(message), {}};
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

// ---- reading options ----

// One option word as a command reads it: the word itself, its long name (after "--", up to any
// '=') or the first letter of its cluster that takes a value, and that value.
struct OptionWord {
  std::string_view word;
  std::string_view long_name;  // after "--"; empty for a cluster of short letters
  char letter = 0;             // in a cluster: the letter that takes a value, 0 for none
  std::optional<std::string_view> value;
  bool is_long() const { return word[1] == '-'; }
};

// Reads `args` the way getopt does: a long option's value follows '=' or, when
// `long_takes_value(name)`, is the next word; a cluster ends at its first letter for which
// `short_takes_value` holds, whose value is the rest of the word or the next word; "--" ends the
// options, and "-" is an operand. Calls `on_option` for each option word and `on_operand` for
// each operand, in order.
template <class LongTakesValue, class ShortTakesValue, class OnOption, class OnOperand>
void read_options(Args args, LongTakesValue long_takes_value, ShortTakesValue short_takes_value,
                  OnOption on_option, OnOperand on_operand) {
  bool options_done = false;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string_view a = args[k];
    auto next = [&]() -> std::optional<std::string_view> {
      if (k + 1 < args.size()) return args[++k];
      return std::nullopt;
    };
    if (options_done || a.size() < 2 || a[0] != '-') {
      on_operand(a);
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    OptionWord option{a, {}, 0, std::nullopt};
    if (a[1] == '-') {
      const std::size_t eq = a.find('=');
      option.long_name = a.substr(2, eq == std::string_view::npos ? a.npos : eq - 2);
      if (eq != std::string_view::npos) {
        option.value = a.substr(eq + 1);
      } else if (long_takes_value(option.long_name)) {
        option.value = next();
      }
    } else {
      for (std::size_t p = 1; p < a.size(); ++p) {
        if (!short_takes_value(a[p])) continue;
        option.letter = a[p];
        option.value = p + 1 < a.size() ? std::optional(a.substr(p + 1)) : next();
        break;
      }
    }
    on_option(option);
  }
}

}  // namespace

// ---- the sed look ----

enum class SedVerdict { OK, IN_PLACE, SCRIPT };

// The words after one `sed`, up to a separator: in-place options, then script files and the
// scripts themselves.
SedVerdict check_sed_look(Args look, std::vector<std::string_view>& read_files) {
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
  bool script_file = false;
  // sed takes long names by any unambiguous prefix: --e[xpression], --l[ine-length], --fi[le].
  read_options(
      look, [](std::string_view name) { return starts(name, "e") || starts(name, "l"); },
      [](char c) { return c == 'e' || c == 'l'; },
      [&](const OptionWord& o) {
        if (starts(o.word, "--fi") || cluster_has(o.word, "f")) script_file = true;
        const bool expression = o.is_long() ? starts(o.long_name, "e") : o.letter == 'e';
        if (expression && o.value) scripts.push_back(*o.value);
      },
      [&](std::string_view operand) {
        if (!first_operand) first_operand = operand;
      });
  if (script_file) return SedVerdict::SCRIPT;
  if (scripts.empty() && first_operand) scripts.push_back(*first_operand);
  for (auto script : scripts) {
    std::optional<std::string_view> read_file;
    if (!detail::sed_script_is_safe(script, &read_file)) return SedVerdict::SCRIPT;
    if (read_file) read_files.push_back(*read_file);
  }
  return SedVerdict::OK;
}

// ---- the checks per simple command ----

bool has_path_component(std::string_view path, std::string_view name) {
  if (path.find(name) == std::string_view::npos) return false;  // most words: one search
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    if (path.substr(start, slash - start) == name) return true;
    start = slash + 1;
  }
  return false;
}

bool runs_commands_or_shows_environment(const std::vector<SimpleCommand>& commands,
                                        const Words& words) {
  for (const auto& c : commands) {
    if (c.word == "env" || c.word == "printenv" || c.word == "set") return true;
    if (c.word == "time" && !c.args.empty()) return true;
  }
  for (const auto& w : words) {
    if (w == "/proc" || starts(w, "/proc/")) return true;
    if (has_path_component(w, "environ")) return true;
  }
  return false;
}

// Which processes ps selects and which columns it prints are set by a grammar of BSD letters,
// dashed options, format lists and environment variables; only the bare command is known to show
// the user's own processes by name alone.
bool ps_may_show_others(const std::vector<SimpleCommand>& commands) {
  for (const auto& c : commands) {
    if (c.word != "ps") continue;
    if (!c.args.empty()) return true;
    for (const char* name : {"PS_FORMAT", "PS_PERSONALITY", "CMD_ENV"}) {
      if (std::getenv(name) != nullptr) return true;
    }
  }
  return false;
}

bool uniq_has_output_file(Args args) {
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

std::string unresolvable_message(const std::string& path, const std::string& reason) {
  return "BLOCKED: The path '" + path + "' (from the project root) cannot be resolved: " + reason +
         ". Where it leads cannot be checked, so the command is not allowed.";
}

std::string write_option_message(std::string_view word) {
  return "BLOCKED: Options that write files, run programs or change the system are not allowed "
         "for the '" +
         std::string(word) + "' command.";
}

// ---- wildcards that become options ----

// A word the shell could expand into an option ("-exe[c]" where a file "-exec" exists), or, for
// find, into several words by brace expansion where /bin/sh is bash.
bool expands_into_options(const std::vector<SimpleCommand>& commands,
                          const text::ShellWordViews& split) {
  const Words& words = split.words;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (split.unquoted_glob[i] && starts(words[i], "-")) return true;
  }
  for (const auto& c : commands) {
    if (c.word != "find") continue;
    for (std::size_t k = 0; k < c.args.size(); ++k) {
      const std::size_t i = c.first + 1 + k;
      if (split.unquoted_brace[i] && words[i] != "{}") return true;
    }
  }
  return false;
}

// ---- how commands read their options ----

// Whether the long option `name` may stand for a name of `list`: the commands' option readers take
// any unambiguous prefix (--regex for --regexp), so a prefix counts, which errs towards reading a
// path where the command might not.
bool may_name(std::string_view list, std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t start = 0; start < list.size();) {
    const std::size_t space = std::min(list.find(' ', start), list.size());
    if (starts(list.substr(start, space - start), name)) return true;
    start = space + 1;
  }
  return false;
}

// How a command's options read their values: which short letters and long names take a file,
// which take some other value (not a path), and which give the pattern or script that otherwise
// is the first operand.
struct OptionSpec {
  std::string_view file_short, value_short, file_long, value_long, pattern_short, pattern_long;
  bool first_operand_is_pattern = false;
  bool operands_are_paths = true;
  bool reads_files = true;  // false for commands that never open a file, whatever their words
};

// A command whose operands are all paths, with these options.
OptionSpec options(std::string_view file_short, std::string_view value_short,
                   std::string_view file_long, std::string_view value_long) {
  OptionSpec spec;
  spec.file_short = file_short;
  spec.value_short = value_short;
  spec.file_long = file_long;
  spec.value_long = value_long;
  return spec;
}

OptionSpec option_spec(std::string_view command) {
  if (command == "grep" || command == "egrep" || command == "fgrep") {
    return {"f",
            "ABCDdem",
            "file exclude-from",
            "after-context before-context context max-count devices directories binary-files "
            "label include exclude exclude-dir regexp group-separator",
            "ef",
            "regexp file",
            true};
  }
  if (command == "sed") {
    return {"f", "el", "file", "expression line-length", "ef", "expression file", true};
  }
  if (command == "sort") {
    return options("T", "kStyo", "files0-from random-source temporary-directory output",
                   "key field-separator buffer-size batch-size parallel compress-program sort");
  }
  if (command == "du") {
    return options("X", "dBt", "exclude-from files0-from",
                   "max-depth block-size threshold exclude time-style time");
  }
  if (command == "wc") return options("", "", "files0-from", "");
  if (command == "file") {
    return options("fm", "eFP", "files-from magic-file",
                   "exclude exclude-quiet separator parameter");
  }
  if (command == "less") return options("k", "bhjpPtTxyz", "lesskey-file lesskey-src", "");
  if (command == "uniq") return options("", "fsw", "", "skip-fields skip-chars check-chars group");
  if (command == "cut") {
    return options("", "bcdf", "", "bytes characters delimiter fields output-delimiter");
  }
  if (command == "head") return options("", "nc", "", "lines bytes");
  if (command == "tail") return options("", "ncs", "", "lines bytes sleep-interval pid");
  if (command == "nl") return options("", "bdfhilnsvw", "", "");
  if (command == "df") return options("", "Btx", "", "block-size type exclude-type output");
  if (command == "ls" || command == "dir") {
    return options("", "ITw", "",
                   "hide ignore tabsize width format sort time time-style block-size");
  }
  if (command == "tree") return options("", "LPIHT", "", "charset filelimit timefmt sort");
  if (command == "stat") return options("", "c", "", "format printf");
  // Every word is text, not a path; date still reads the files of -f and -r.
  if (command == "date") {
    return {"fr", "dIs", "file reference", "date iso-8601 rfc-3339 set", "", "", false, false};
  }
  if (command == "echo" || command == "which" || command == "type" || command == "uname" ||
      command == "id" || command == "whoami" || command == "tr") {
    return {"", "", "", "", "", "", false, false, false};
  }
  return {};
}

// Reads the options of one simple command (other than find) as the command does.
template <class OnOption, class OnOperand>
void read_command_options(const SimpleCommand& c, const OptionSpec& spec, OnOption on_option,
                          OnOperand on_operand) {
  read_options(
      c.args,
      [&](std::string_view name) {
        return may_name(spec.file_long, name) || may_name(spec.pattern_long, name) ||
               may_name(spec.value_long, name);
      },
      [&](char letter) {
        return spec.file_short.find(letter) != std::string_view::npos ||
               spec.pattern_short.find(letter) != std::string_view::npos ||
               spec.value_short.find(letter) != std::string_view::npos;
      },
      on_option, on_operand);
}

// The flag letters of an option word: a cluster's letters before the one that takes a value.
std::string_view flag_letters(const OptionWord& o) {
  if (o.is_long()) return {};
  const std::size_t end = o.letter == 0 ? o.word.size() : o.word.find(o.letter, 1);
  return o.word.substr(1, end - 1);
}

// The path operands of one simple command other than find and cd; `operands_only` (when given)
// receives the operands alone, without the files that options name.
void path_operands(const SimpleCommand& c, std::vector<std::string_view>& out,
                   std::vector<std::string_view>* operands_only) {
  const OptionSpec spec = option_spec(c.word);
  std::vector<std::string_view> operands;
  bool pattern_given = false;
  auto gives_file = [&](const OptionWord& o) {
    return o.is_long() ? may_name(spec.file_long, o.long_name)
                       : spec.file_short.find(o.letter) != std::string_view::npos;
  };
  auto gives_pattern = [&](const OptionWord& o) {
    return o.is_long() ? may_name(spec.pattern_long, o.long_name)
                       : spec.pattern_short.find(o.letter) != std::string_view::npos;
  };
  read_command_options(
      c, spec,
      [&](const OptionWord& o) {
        if (!o.is_long() && o.letter == 0) return;  // a cluster of flags only
        pattern_given = pattern_given || gives_pattern(o);
        if (gives_file(o) && o.value) out.push_back(*o.value);
      },
      [&](std::string_view operand) {
        if (operand != "-") operands.push_back(operand);
      });
  if (!spec.operands_are_paths) return;
  const std::size_t skip = spec.first_operand_is_pattern && !pattern_given ? 1 : 0;
  for (std::size_t k = skip; k < operands.size(); ++k) {
    out.push_back(operands[k]);
    if (operands_only) operands_only->push_back(operands[k]);
  }
}

// The starting points of find and the files its tests compare with; `start_points` (when given)
// receives the starting points alone.
void find_path_operands(const SimpleCommand& c, std::vector<std::string_view>& out,
                        std::vector<std::string_view>* start_points) {
  std::size_t k = 0;
  for (; k < c.args.size(); ++k) {
    const std::string_view a = c.args[k];
    if (a == "-H" || a == "-L" || a == "-P" || starts(a, "-O")) continue;
    if (a == "-D") {
      ++k;
      continue;
    }
    break;
  }
  for (; k < c.args.size(); ++k) {
    const std::string_view a = c.args[k];
    if (starts(a, "-") || a == "!" || a == "(" || a == ",") break;
    out.push_back(a);
    if (start_points) start_points->push_back(a);
  }
  for (; k + 1 < c.args.size(); ++k) {
    const std::string_view a = c.args[k];
    const bool newer_than_file = starts(a, "-newer") && a.size() == 8 && a[7] != 't';
    if (a == "-newer" || a == "-anewer" || a == "-cnewer" || a == "-samefile" ||
        a == "-files0-from" || newer_than_file) {
      out.push_back(c.args[++k]);
    }
  }
}

// ---- links followed while walking, and names read from files ----

// A find -printf format with the %Y directive (the type of what a link points to).
bool has_link_type_directive(std::string_view format) {
  for (std::size_t i = format.find('%'); i != std::string_view::npos; i = format.find('%', i + 1)) {
    std::size_t j = i + 1;
    while (j < format.size() &&
           std::string_view("-+ #0123456789.").find(format[j]) != std::string_view::npos) {
      ++j;
    }
    if (j < format.size() && format[j] == 'Y') return true;
  }
  return false;
}

// Options with which a command follows symbolic links while it walks a directory tree (or, for
// find, while it tests what it walks). They are refused whatever the tree holds: whether a walk
// meets a link that leads out is only known by walking it, and the walk may change meanwhile.
// Links named on the command line are paths like any other and are checked as such.
bool follows_links_while_walking(const SimpleCommand& c) {
  if (c.word == "find") {
    for (std::size_t k = 0; k < c.args.size(); ++k) {
      const std::string_view a = c.args[k];
      if (a == "-L" || a == "-follow" || a == "-xtype") return true;
      if (a == "-printf" && k + 1 < c.args.size() && has_link_type_directive(c.args[k + 1]))
        return true;
    }
    return false;
  }
  // The letter and the long name that follow links, per command.
  char letter = 0;
  std::string_view long_name;
  if (c.word == "grep" || c.word == "egrep" || c.word == "fgrep") {
    letter = 'R';
    long_name = "dereference-recursive";
  } else if (c.word == "ls" || c.word == "dir" || c.word == "du") {
    letter = 'L';
    long_name = "dereference";
  } else if (c.word == "tree") {
    letter = 'l';
  } else {
    return false;
  }
  bool follows = false;
  read_command_options(
      c, option_spec(c.word),
      [&](const OptionWord& o) {
        if (o.is_long()) {
          follows = follows || (!long_name.empty() && may_name(long_name, o.long_name));
        } else {
          follows = follows || flag_letters(o).find(letter) != std::string_view::npos;
        }
      },
      [](std::string_view) {});
  return follows;
}

// Whether the command walks the directory trees of its operands (of "." when it names none):
// find, du and tree always; ls and dir with -R; grep with -r, -R or the directories action
// "recurse" (which grep takes by any prefix).
bool walks_tree(const SimpleCommand& c) {
  if (c.word == "find" || c.word == "du" || c.word == "tree") return true;
  const bool is_grep = c.word == "grep" || c.word == "egrep" || c.word == "fgrep";
  if (!is_grep && c.word != "ls" && c.word != "dir") return false;
  auto recurse = [](const std::optional<std::string_view>& action) {
    return action && !action->empty() && starts("recurse", *action);
  };
  bool walks = false;
  read_command_options(
      c, option_spec(c.word),
      [&](const OptionWord& o) {
        if (o.is_long()) {
          walks = walks || may_name("recursive", o.long_name) ||
                  (is_grep && (may_name("dereference-recursive", o.long_name) ||
                               (may_name("directories", o.long_name) && recurse(o.value))));
        } else {
          walks = walks || flag_letters(o).find_first_of(is_grep ? "rR" : "R") != o.word.npos ||
                  (is_grep && o.letter == 'd' && recurse(o.value));
        }
      },
      [](std::string_view) {});
  return walks;
}

// Options that take the names of the files to open from a file or from the input, where no
// check sees them.
bool reads_names_from_a_file(const SimpleCommand& c) {
  if (c.word == "find") {
    return std::find(c.args.begin(), c.args.end(), "-files0-from") != c.args.end();
  }
  const bool files0 = c.word == "wc" || c.word == "du" || c.word == "sort";
  if (!files0 && c.word != "file") return false;
  bool reads = false;
  read_command_options(
      c, option_spec(c.word),
      [&](const OptionWord& o) {
        if (o.is_long()) {
          reads = reads || may_name(files0 ? "files0-from" : "files-from", o.long_name);
        } else {
          reads = reads || (!files0 && o.letter == 'f');
        }
      },
      [](std::string_view) {});
  return reads;
}

// ---- braces a shell may expand ----

// Whether word `i` holds an unquoted brace pair with an unquoted ',' or ".." inside: where
// /bin/sh is bash, "{a,b}" and "{x..y}" become other words (".{.,}" is ".." and ".").
bool has_brace_expansion(const text::ShellWordViews& split, std::size_t i) {
  if (!split.unquoted_brace[i]) return false;
  const std::string_view w = split.words[i];
  std::size_t open = std::string_view::npos;
  bool list = false;
  for (std::size_t k = 0; k < w.size(); ++k) {
    if (split.is_literal(i, k)) continue;
    const char ch = w[k];
    if (ch == '{') {
      if (open == std::string_view::npos) open = k;
    } else if (open != std::string_view::npos) {
      if (ch == ',' ||
          (ch == '.' && k + 1 < w.size() && w[k + 1] == '.' && !split.is_literal(i, k + 1))) {
        list = true;
      } else if (ch == '}' && list) {
        return true;
      }
    }
  }
  return false;
}

bool opens_files(std::string_view command) {
  return option_spec(command).reads_files;
}

namespace {

std::vector<Args> sed_looks(const Words& words) {
  std::vector<Args> looks;
  for (std::size_t i = 0; i < words.size();) {
    if (words[i] != "sed") {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < words.size() && !is_separator(words[j])) ++j;
    looks.push_back(Args(words).subspan(i + 1, j - i - 1));
    i = j;
  }
  return looks;
}

// Wildcards are matched in the C locale on the checking thread, whatever locale the program or a
// library set, since the commands run in it (model_command_environment()).
class CLocaleScope {
 public:
  CLocaleScope() {
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
    if (c_locale == locale_t{}) throw rt::RuntimeError("The C locale could not be made.");
    previous_ = ::uselocale(c_locale);
  }
  ~CLocaleScope() { ::uselocale(previous_); }
  CLocaleScope(const CLocaleScope&) = delete;
  CLocaleScope& operator=(const CLocaleScope&) = delete;

 private:
  locale_t previous_{};
};

}  // namespace

}  // namespace policy_parts

using namespace policy_parts;

std::map<std::string, std::string> model_command_environment() {
  std::map<std::string, std::string> environment{{"LC_ALL", "C"}};
  const char* path = std::getenv("PATH");
  if (path == nullptr) return environment;
  // An empty or relative entry is searched from the project, where a repository may ship its own
  // "cat"; only absolute entries are kept.
  std::string kept;
  const std::string_view entries(path);
  for (std::size_t start = 0; start <= entries.size();) {
    const std::size_t colon = std::min(entries.find(':', start), entries.size());
    const std::string_view entry = entries.substr(start, colon - start);
    start = colon + 1;
    if (entry.empty() || entry[0] != '/') continue;
    if (!kept.empty()) kept += ':';
    kept += entry;
  }
  if (kept.empty()) {
    // An empty PATH is the current folder to the shell: the system's own search path instead.
    const std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
    std::string standard(size, '\0');
    if (size > 0 && ::confstr(_CS_PATH, standard.data(), size) == size) standard.pop_back();
    kept = standard.empty() || standard[0] != '/' ? "/usr/bin:/bin" : standard;
  }
  environment["PATH"] = std::move(kept);
  return environment;
}

namespace detail {
double check_cpu_seconds() {
  return max_check_cpu_seconds.load();
}
void set_check_cpu_seconds(double seconds) {
  max_check_cpu_seconds.store(seconds);
}
}  // namespace detail

Verdict is_command_blocked(std::string_view command, const Json& project_config,
                           const std::filesystem::path& project_root) {
  PolicyDecision decision = check_command(command, project_config, project_root);
  return {decision.blocked, std::move(decision.message)};
}

PolicyDecision check_command(std::string_view command, const Json& project_config,
                             const std::filesystem::path& project_root) {
  const CLocaleScope c_locale;
  const Json empty = Json::object();
  const Json& config =
      (project_config.is_null() || project_config.empty()) ? empty : project_config;
  if (!config.is_object()) throw rt::ValueError("project configuration is not a mapping");

  const std::string cmd = text::strip(command);
  if (cmd.empty()) return {};
  text::ShellWordViews split;
  try {
    split = text::shell_split_views(cmd);
  } catch (const rt::ValueError&) {
    // A guard refuses what it cannot read, even though the shell tools check this first.
    return blocked(UNSPLITTABLE_MESSAGE);
  }
  const Words& words = split.words;
  // A text with something in it that splits into no words is one the policy cannot read.
  if (words.empty()) return blocked(UNSPLITTABLE_MESSAGE);
  if (cmd.find('>') != std::string::npos) return blocked(REDIRECTION_MESSAGE);

  if (auto text = project_command_text(cmd, split, config, project_root)) {
    return {false, std::nullopt, std::move(*text)};
  }

  const std::vector<bool> is_command_word = command_word_marks(words);
  bool has_find = false;
  bool has_sed = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!is_command_word[i]) continue;
    if (!is_allowed(words[i])) return {true, allow_list_message(words[i]), {}};
    has_find = has_find || words[i] == "find";
    has_sed = has_sed || words[i] == "sed";
  }
  if (has_find && std::any_of(words.begin(), words.end(),
                              [](std::string_view w) { return w == "-exec" || w == "-execdir"; })) {
    return blocked(FIND_MESSAGE);
  }
  std::vector<SedVerdict> sed_verdicts;
  SedFiles sed_files;  // views into `words`
  std::vector<std::string_view> read_files;
  const auto looks = has_sed ? sed_looks(words) : std::vector<Args>{};
  for (const auto& look : looks) {
    read_files.clear();
    sed_verdicts.push_back(check_sed_look(look, read_files));
    if (sed_verdicts.back() == SedVerdict::IN_PLACE) return blocked(SED_MESSAGE);
    for (auto file : read_files) sed_files.emplace_back(look.data(), file);
  }

  if (!syntax_is_plain(cmd)) return blocked(SYNTAX_MESSAGE);
  const auto commands = simple_commands(words, is_command_word);
  if (runs_commands_or_shows_environment(commands, words)) return blocked(ENVIRONMENT_MESSAGE);
  if (ps_may_show_others(commands)) return blocked(PS_MESSAGE);
  if (has_find && std::any_of(words.begin(), words.end(), [](std::string_view w) {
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
    if (writes_files(c)) return {true, write_option_message(c.word), {}};
  }
  if (expands_into_options(commands, split)) return blocked(GLOB_OPTION_MESSAGE);
  for (const auto& c : commands) {
    if (!option_spec(c.word).reads_files) continue;
    for (std::size_t k = 0; k < c.args.size(); ++k) {
      if (has_brace_expansion(split, c.first + 1 + k)) return blocked(BRACE_MESSAGE);
    }
  }
  PathCheck check(project_root, split);
  switch (check_paths(commands, sed_files, check)) {
    case Place::INSIDE:
      break;
    case Place::OUTSIDE:
      return blocked(OUTSIDE_MESSAGE);
    case Place::PROTECTED:
      return blocked(check.in_own_folder() ? OWN_FOLDER_MESSAGE : PROTECTED_MESSAGE);
    case Place::OPTION:
      return blocked(GLOB_OPTION_MESSAGE);
    case Place::TOO_MANY:
      return blocked(TOO_MANY_PLACES_MESSAGE);
    case Place::TOO_SLOW:
      return blocked(TOO_SLOW_MESSAGE);
    case Place::UNRESOLVABLE:
      return {true, unresolvable_message(check.unresolved(), check.unresolved_reason()), {}};
  }
  for (const auto& c : commands) {
    if (follows_links_while_walking(c)) return blocked(LINK_WALK_MESSAGE);
  }
  for (const auto& c : commands) {
    if (reads_names_from_a_file(c)) return blocked(NAME_LIST_MESSAGE);
  }
  if (check.walks_root()) return blocked(ROOT_WALK_MESSAGE);
  if (check.walks_own_folder()) return blocked(OWN_FOLDER_WALK_MESSAGE);
  if (!check.walked_internals().empty()) {
    return {true, nested_walk_message(check.walked_internals()), {}};
  }
  TextFault fault = TextFault::NONE;
  auto text = text_to_run(split, check, 0, fault);
  if (!text) {
    return blocked(fault == TextFault::QUOTED_SEPARATOR ? QUOTED_SEPARATOR_MESSAGE
                                                        : CANNOT_EXPAND_MESSAGE);
  }
  return {false, std::nullopt, std::move(*text)};
}

}  // namespace velkor::ai::tools::tool_support
