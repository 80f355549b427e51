// The shell-command policy, its rules in the order of shell_policy.hpp. The text scans are linear
// (the text comes from a model and can be large); the work on disk is bounded per command.

#include <dirent.h>
#include <fnmatch.h>
#include <locale.h>
#include <sys/stat.h>
#include <time.h>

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
#include "velkor/ai/tools/tool_catalog.hpp"
#include "velkor/core/protected_places.hpp"
#include "velkor/utils/command_approvals.hpp"

namespace velkor::ai::tools::tool_support {

namespace misc = platform::misc;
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

Verdict blocked(std::string_view message) {
  return {true, std::string(message)};
}
const Verdict NOT_BLOCKED{false, std::nullopt};

// The words of a command are views into the split words, and a command's arguments are a run of
// them: long commands make many words, so nothing is copied per word.
using Words = std::vector<std::string_view>;
using Args = std::span<const std::string_view>;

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
  // One pass: the run of unquoted ';', '&' and '|' being read must be a separator word with an
  // unquoted blank, or an end of the text, on each side.
  std::size_t run = n;      // where the open run starts; n when none is open
  bool after_blank = true;  // the byte before is an unquoted blank, or there is none
  auto is_op = [](char c) { return c == ';' || c == '&' || c == '|'; };
  // Takes byte i as unquoted and unescaped (`plain`) or not; false when it ends a run badly.
  auto note = [&](std::size_t i, bool plain) {
    const char c = s[i];
    if (plain && is_op(c)) {
      if (run == n) {
        if (!after_blank) return false;
        run = i;
      }
    } else if (run != n) {
      if (!plain || !is_blank(c) || !is_separator(s.substr(run, i - run))) return false;
      run = n;
    }
    after_blank = plain && is_blank(c);
    return true;
  };
  auto is_control_at = [&](std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // C1 controls (U+0080-U+009F) are encoded C2 80 .. C2 9F.
    return (c < 0x20 && c != '\t') || c == 0x7f ||
           (c == 0xc2 && i + 1 < n && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(s[i + 1]) <= 0x9f);
  };
  enum { OUT, SINGLE, DOUBLE } state = OUT;
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (is_control_at(i)) return false;
    bool plain = false;
    if (state == SINGLE) {
      if (c == '\'') state = OUT;
    } else if (c == '`') {
      return false;
    } else if (c == '\\') {
      // Outside quotes it makes any next character literal; inside double quotes only these.
      if (i + 1 < n) {
        const char next = s[i + 1];
        if (state == OUT || next == '$' || next == '`' || next == '"' || next == '\\') {
          // An escaped line break is a line continuation to the shell, so the words it runs are
          // not the words read here.
          if (is_control_at(i + 1) || !note(i, false)) return false;
          ++i;
        }
      }
    } else if (c == '$') {
      const bool at_end = i + 1 == n;
      const bool harmless = at_end || is_blank(s[i + 1]) || (state == DOUBLE && s[i + 1] == '"');
      if (!harmless) return false;
    } else if (state == DOUBLE) {
      if (c == '"') state = OUT;
    } else if (c == '\'') {
      state = SINGLE;
    } else if (c == '"') {
      state = DOUBLE;
    } else if (c == '<' || c == '(' || c == ')') {
      return false;
    } else {
      plain = true;
    }
    if (!note(i, plain)) return false;
  }
  return run == n || is_separator(s.substr(run));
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

// A command word and the words after it, up to the next separator word; `first` is the index of
// the command word, and `before` / `after` are the separators around it (empty at the ends).
struct SimpleCommand {
  std::string_view word;
  Args args;
  std::size_t first = 0;
  std::string_view before;
  std::string_view after;
};

std::vector<SimpleCommand> simple_commands(const Words& words,
                                           const std::vector<bool>& is_command_word) {
  std::vector<SimpleCommand> out;
  out.reserve(
      static_cast<std::size_t>(std::count(is_command_word.begin(), is_command_word.end(), true)));
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!is_command_word[i]) continue;
    std::size_t j = i + 1;
    while (j < words.size() && !is_separator(words[j])) ++j;
    out.push_back({words[i], Args(words).subspan(i + 1, j - i - 1), i,
                   i > 0 ? words[i - 1] : std::string_view(),
                   j < words.size() ? words[j] : std::string_view()});
  }
  return out;
}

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
                   std::vector<std::string_view>* operands_only = nullptr) {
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
                        std::vector<std::string_view>* start_points = nullptr) {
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

// ---- paths inside the project ----

// Where a path leads.
enum class Place { INSIDE, OUTSIDE, PROTECTED, OPTION, TOO_MANY, TOO_SLOW, UNRESOLVABLE };

// How much work the wildcards and directory changes of one command may cost before the check
// gives up and refuses: names listed or compared with a pattern (one unit each), paths resolved
// on disk (RESOLVE_COST units each, a walk of lstat calls) and places the command may run in. The
// count alone decides, so a verdict is the same on an idle machine and a busy one.
constexpr std::size_t MAX_PATTERN_TESTS = 100'000;
constexpr std::size_t RESOLVE_COST = 64;
constexpr std::size_t MAX_PLACES = 64;
// The clock is read every this many units.
constexpr std::size_t CLOCK_EVERY = 256;

// A backstop for work the units do not count well (a path of very many components, a pattern
// that is slow to match): the CPU time of the checking thread, which a busy machine does not
// inflate as it does the wall clock. The whole budget takes a small part of it, also in a
// sanitizer build.
std::atomic<double> max_check_cpu_seconds{10.0};

// The checking thread's CPU time in seconds; infinity when it cannot be read, so the bound
// refuses rather than never holds.
double thread_cpu_seconds() {
  timespec now{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) {
    return std::numeric_limits<double>::infinity();
  }
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string joined_path(const std::string& base, std::string_view rel) {
  if (base.empty()) return std::string(rel);
  std::string out = base;
  out += '/';
  out += rel;
  return out;
}

// `base` (free of ".." and links' names resolved or not) joined with `rel`, ".." taken lexically as
// a shell's logical cd does; nullopt when it climbs above the root.
std::optional<std::string> logical_join(const std::string& base, std::string_view rel) {
  std::vector<std::string_view> names;
  auto add = [&](std::string_view path) {
    for (std::size_t start = 0; start <= path.size();) {
      const std::size_t slash = std::min(path.find('/', start), path.size());
      const std::string_view name = path.substr(start, slash - start);
      start = slash + 1;
      if (name.empty() || name == ".") continue;
      if (name != "..") {
        names.push_back(name);
      } else if (names.empty()) {
        return false;
      } else {
        names.pop_back();
      }
    }
    return true;
  };
  if (!add(base) || !add(rel)) return std::nullopt;
  std::string out;
  for (auto name : names) {
    if (!out.empty()) out += '/';
    out += name;
  }
  return out;
}

// One component of a path word: its text as the command receives it and, when it holds
// unquoted wildcards, the fnmatch pattern with the quoted characters escaped.
struct Component {
  std::string text;
  std::string pattern;
  bool wildcard = false;
};

std::vector<Component> components_of(const text::ShellWordViews& split, std::size_t i) {
  const std::string_view w = split.words[i];
  std::vector<Component> out(1);
  for (std::size_t k = 0; k < w.size(); ++k) {
    const char ch = w[k];
    const bool literal = split.is_literal(i, k);
    if (ch == '/') {
      out.emplace_back();
      continue;
    }
    Component& c = out.back();
    c.text += ch;
    if (literal && (ch == '*' || ch == '?' || ch == '[' || ch == ']' || ch == '\\')) {
      c.pattern += '\\';
    } else if (!literal && (ch == '*' || ch == '?' || ch == '[')) {
      c.wildcard = true;
    }
    c.pattern += ch;
  }
  return out;
}

// Paths of a command checked against the real project root, links followed component by
// component with the file tools' resolver, and wildcards expanded as the shell would (a superset:
// hidden names too where the pattern starts with '.' or a bracket, "." and ".." included).
class PathCheck {
 public:
  PathCheck(const std::filesystem::path& root, const text::ShellWordViews& split)
      : root_(root), split_(split) {
    try {
      real_root_ = misc::resolve_confined(root_, "").target;
    } catch (const std::exception&) {
      broken_ = true;  // no root to judge by: every path counts as outside
    }
    for (const auto& folder : places_.folders) {
      const std::string rel = folder.lexically_relative(real_root_).generic_string();
      if (rel.empty() || rel.starts_with("..")) continue;
      own_folders_.push_back(rel == "." ? "" : rel);
    }
  }

  // A path (part of a word or a whole one) taken as the command receives it, from `cwd`;
  // `physical` as for resolve.
  Place literal(const std::string& cwd, std::string_view path, std::string* physical = nullptr) {
    if (!path.empty() && (path[0] == '/' || path[0] == '~')) return Place::OUTSIDE;
    if (path.find('$') != std::string_view::npos) return Place::OUTSIDE;
    return resolve(joined_path(cwd, path), physical);
  }

  // Word `i` as the shell expands its wildcards from `cwd`: every name it may become, and the
  // word itself (what the command receives when nothing matches). `expansions` receives the names.
  // With `opened` false the command only shows the names (echo): then the folders the shell lists
  // or looks names up in must lie inside, and the names themselves need not lead anywhere.
  Place expanded(const std::string& cwd, std::size_t i,
                 std::vector<std::string>* expansions = nullptr, bool opened = true) {
    const std::string_view w = split_.words[i];
    if (const Place p = literal(cwd, w); p != Place::INSIDE) return p;
    const auto parts = components_of(split_, i);
    // A name written as a folder ("*/") is followed by the shell to see that it is one.
    const bool followed = opened || (parts.size() > 1 && parts.back().text.empty());
    std::vector<std::string> candidates{""};  // relative to cwd, as the shell writes them
    bool first = true;
    bool matched = false;  // a wildcard part has been expanded
    for (const auto& part : parts) {
      if (part.text.empty()) {
        first = false;
        continue;
      }
      std::vector<std::string> next;
      for (const auto& candidate : candidates) {
        if (!part.wildcard) {
          // The shell looks the name up in each folder a wildcard found.
          if (!followed && matched) {
            if (const Place p = resolve(joined_path(cwd, candidate)); p != Place::INSIDE) return p;
          }
          next.push_back(joined_path(candidate, part.text));
          continue;
        }
        std::string physical;
        if (const Place p = resolve(joined_path(cwd, candidate), &physical); p != Place::INSIDE)
          return p;
        const std::vector<std::string>* names = nullptr;
        if (const Place p = names_in(physical, names); p != Place::INSIDE) return p;
        for (const auto& name : *names) {
          if (!spend(1)) return exhausted();
          if (name[0] == '.' && part.text[0] != '.' && part.pattern[0] != '[') continue;
          if (::fnmatch(part.pattern.c_str(), name.c_str(), 0) != 0) continue;
          if (first && name[0] == '-') return Place::OPTION;
          next.push_back(joined_path(candidate, name));
        }
      }
      candidates = std::move(next);
      first = false;
      matched = matched || part.wildcard;
    }
    for (const auto& candidate : candidates) {
      if (!followed) break;
      if (const Place p = resolve(joined_path(cwd, candidate)); p != Place::INSIDE) return p;
    }
    if (expansions) *expansions = std::move(candidates);
    return Place::INSIDE;
  }

  // The places `cd` may lead to from `cwd` with the target `target` (one the shell wrote out):
  // the logical one, with ".." taken lexically as cd -L does, and the physical one, as cd -P does
  // (and bash when the logical one fails).
  Place cd_places(const std::string& cwd, std::string_view target, std::vector<std::string>& out) {
    if (const Place p = literal(cwd, target); p != Place::INSIDE) return p;
    // CDPATH would send a bare name to a directory of its own.
    const char* cdpath = std::getenv("CDPATH");
    const bool bare =
        !(target == "." || target == ".." || starts(target, "./") || starts(target, "../"));
    if (cdpath && *cdpath && bare) return Place::OUTSIDE;
    const auto logical = logical_join(cwd, target);
    if (!logical) return Place::OUTSIDE;
    if (const Place p = resolve(*logical); p != Place::INSIDE) return p;
    std::string physical;
    if (const Place p = resolve(joined_path(cwd, target), &physical); p != Place::INSIDE) return p;
    out.push_back(*logical);
    out.push_back(std::move(physical));
    return Place::INSIDE;
  }

  // A walk of the tree at `start` from `cwd`: noted when it starts at the project root, where it
  // would reach .git/ and .velkor/, and when it starts above one of velkor's own folders (links
  // met while walking are not followed: the options that follow them are refused on their own).
  Place walk_start(const std::string& cwd, std::string_view start) {
    std::string physical;
    const Place p = literal(cwd, start, &physical);
    if (p != Place::INSIDE) return p;
    if (physical.empty()) walks_root_ = true;
    for (const auto& folder : own_folders_) {
      if (physical.empty() || folder == physical || folder.starts_with(physical + "/"))
        walks_own_folder_ = true;
    }
    return p;
  }
  bool walks_root() const { return walks_root_; }
  bool walks_own_folder() const { return walks_own_folder_; }
  // Whether the last PROTECTED verdict was for one of velkor's own folders.
  bool in_own_folder() const { return in_own_folder_; }

  // Whether `path` from `cwd` leads, inside the project, to a regular file.
  bool is_regular_file(const std::string& cwd, std::string_view path) {
    std::string physical;
    if (literal(cwd, path, &physical) != Place::INSIDE) return false;
    struct stat st{};
    return ::stat((real_root_ / physical).c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

  const text::ShellWordViews& split() const { return split_; }
  // The path that could not be resolved, from the project root, and why.
  const std::string& unresolved() const { return unresolved_; }
  const std::string& unresolved_reason() const { return unresolved_reason_; }

 private:
  // `rel` (from the root) resolved: OUTSIDE when it or its target leaves the root, PROTECTED
  // in a protected place; `physical` receives the target relative to the real root.
  Place resolve(const std::string& rel, std::string* physical = nullptr) {
    if (broken_) return Place::OUTSIDE;
    if (!spend(RESOLVE_COST)) return exhausted();
    try {
      const auto place = misc::resolve_confined(root_, rel, places_);
      if (place.is_protected) {
        in_own_folder_ = !place.protected_folder.empty();
        return Place::PROTECTED;
      }
      if (physical) {
        *physical = place.target.lexically_relative(real_root_).generic_string();
        if (*physical == ".") physical->clear();
      }
      return Place::INSIDE;
    } catch (const misc::PathError&) {
      return Place::OUTSIDE;
    } catch (const rt::FileError& e) {
      // A link that loops or cannot be read, a path too long or a folder that cannot be
      // searched: it may exist and lead anywhere.
      return unresolvable(rel, rt::errno_text(e.errnum()));
    } catch (const std::exception& e) {
      return unresolvable(rel, rt::error_text(e));
    }
  }

  // Counts `units` of work; false once the work or the CPU time of the check is used up.
  bool spend(std::size_t units) {
    tests_ += units;
    if (tests_ > MAX_PATTERN_TESTS) return false;
    if (tests_ >= next_clock_) {
      next_clock_ = tests_ + CLOCK_EVERY;
      slow_ = thread_cpu_seconds() - cpu_start_ > max_check_cpu_seconds.load();
    }
    return !slow_;
  }
  // Why spend() refused.
  Place exhausted() const { return slow_ ? Place::TOO_SLOW : Place::TOO_MANY; }

  Place unresolvable(const std::string& rel, std::string reason) {
    unresolved_ = rel.empty() ? "." : rel;
    unresolved_reason_ = std::move(reason);
    return Place::UNRESOLVABLE;
  }

  // The names of the directory at `physical` (from the real root) into `names`: "." and "..",
  // then the entries in the shell's sorted order (byte order here); only those two when it does
  // not exist or is no directory. UNRESOLVABLE when it cannot be listed for another reason: the
  // shell's expansion may find names there. Listed once per command.
  Place names_in(const std::string& physical, const std::vector<std::string>*& names) {
    auto [it, added] = listings_.try_emplace(physical);
    names = &it->second;
    if (!added) return Place::INSIDE;
    auto& list = it->second;
    list = {".", ".."};
    const std::string dir = (real_root_ / physical).string();
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      if (errno == ENOENT || errno == ENOTDIR) return Place::INSIDE;
      return unresolvable(physical, rt::errno_text(errno));
    }
    Place place = Place::INSIDE;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(d);
      if (entry == nullptr) {
        if (errno != 0) place = unresolvable(physical, rt::errno_text(errno));
        break;
      }
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      if (!spend(1)) {
        place = exhausted();
        break;
      }
      list.emplace_back(name);
    }
    ::closedir(d);
    // An unfinished listing is never used: the check has ended.
    std::sort(list.begin() + 2, list.end());
    return place;
  }

  std::filesystem::path root_;
  std::filesystem::path real_root_;
  misc::ProtectedPlaces places_ = env::protected_places();
  std::vector<std::string> own_folders_;  // those inside the root, from the real root
  bool broken_ = false;
  const text::ShellWordViews& split_;
  std::size_t tests_ = 0;
  std::size_t next_clock_ = 0;
  bool slow_ = false;
  double cpu_start_ = thread_cpu_seconds();
  std::map<std::string, std::vector<std::string>> listings_;
  std::string unresolved_;
  std::string unresolved_reason_;
  bool walks_root_ = false;
  bool walks_own_folder_ = false;
  bool in_own_folder_ = false;
};

// A directory a pipeline may run in (the shell's logical one, from the root, without "..") and
// whether the pipeline before it may have succeeded there.
struct RunState {
  std::string cwd;
  bool ok = true;
  bool operator==(const RunState&) const = default;
};

template <class T>
void add_unique(std::vector<T>& v, T item) {
  if (std::find(v.begin(), v.end(), item) == v.end()) v.push_back(std::move(item));
}

// The read files of the sed looks, each with the first word of its look, so each is judged from
// the directory its own command runs in.
using SedFiles = std::vector<std::pair<const std::string_view*, std::string_view>>;

// Every path of one simple command (other than where cd goes), from `cwd`.
Place command_paths(const SimpleCommand& c, const std::string& cwd, const SedFiles& sed_files,
                    PathCheck& check, std::vector<std::string_view>& paths) {
  paths.clear();
  std::vector<std::string_view> start_points;
  if (c.word == "cd") {
    for (auto a : c.args) {
      if (a == "-" || !starts(a, "-") || a.size() < 2) paths.push_back(a);
    }
  } else if (c.word == "find") {
    find_path_operands(c, paths, &start_points);
  } else {
    path_operands(c, paths, &start_points);
  }
  for (const auto& [look, file] : sed_files) {
    if (look >= c.args.data() && look <= c.args.data() + c.args.size()) paths.push_back(file);
  }
  for (auto p : paths) {
    if (const Place place = check.literal(cwd, p); place != Place::INSIDE) return place;
  }
  // A wildcard may become several words anywhere among the arguments, so every one counts: as
  // paths, or, for a command that never opens a file, as names listed from the project.
  const bool opens = option_spec(c.word).reads_files || c.word == "cd";
  for (std::size_t k = 0; k < c.args.size(); ++k) {
    const std::size_t i = c.first + 1 + k;
    if (!check.split().unquoted_glob[i]) continue;
    if (const Place place = check.expanded(cwd, i, nullptr, opens); place != Place::INSIDE)
      return place;
  }
  if (!walks_tree(c)) return Place::INSIDE;
  if (start_points.empty()) return check.walk_start(cwd, ".");
  for (auto start : start_points) {
    // The word the start is, to expand it as the shell does.
    const auto k = static_cast<std::size_t>(
        std::find_if(c.args.begin(), c.args.end(),
                     [&](std::string_view a) { return a.data() == start.data(); }) -
        c.args.begin());
    const std::size_t i = c.first + 1 + k;
    std::vector<std::string> names;
    if (k < c.args.size() && check.split().unquoted_glob[i]) {
      if (const Place p = check.expanded(cwd, i, &names); p != Place::INSIDE) return p;
    }
    names.emplace_back(start);
    for (const auto& name : names) {
      if (const Place p = check.walk_start(cwd, name); p != Place::INSIDE) return p;
    }
  }
  return Place::INSIDE;
}

// Where `cd` may leave the shell from `cwd`: its target (the first operand; none is the home
// directory and "-" the last one) and every name a wildcard in it may become.
Place cd_destinations(const SimpleCommand& c, const std::string& cwd, PathCheck& check,
                      std::vector<std::string>& out) {
  std::optional<std::size_t> target;
  for (std::size_t k = 0; k < c.args.size() && !target; ++k) {
    const auto a = c.args[k];
    if (a == "-" || !starts(a, "-") || a.size() < 2) target = c.first + 1 + k;
  }
  if (!target || check.split().words[*target] == "-") return Place::OUTSIDE;
  const std::string_view word = check.split().words[*target];
  std::vector<std::string> names;
  if (check.split().unquoted_glob[*target]) {
    if (const Place p = check.expanded(cwd, *target, &names); p != Place::INSIDE) return p;
  }
  names.emplace_back(word);
  for (const auto& name : names) {
    if (const Place p = check.cd_places(cwd, name, out); p != Place::INSIDE) return p;
  }
  return Place::INSIDE;
}

// Checks the paths of every command from each directory it may run in. A cd moves what runs
// after it in the same shell (the rest of its and-or list and the lists after it), never inside a
// pipeline of several commands or a background list, and it may fail, which leaves the directory
// before it; "&&" and "||" run the next pipeline only after a success or a failure.
Place check_paths(const std::vector<SimpleCommand>& commands, const SedFiles& sed_files,
                  PathCheck& check) {
  std::vector<std::string> list_start{""};  // where the current and-or list started
  std::vector<RunState> live;
  std::vector<std::string_view> paths;
  for (std::size_t k = 0; k < commands.size();) {
    std::size_t end = k + 1;
    while (end < commands.size() && commands[end].before == "|") ++end;
    const std::string_view op = commands[k].before;
    std::vector<RunState> runners, next;
    if (op.empty() || op == ";" || op == "&") {
      if (op == ";") {
        list_start.clear();
        for (const auto& s : live) add_unique(list_start, s.cwd);
      }
      for (const auto& d : list_start) runners.push_back({d, true});
    } else {
      const bool want = op == "&&";
      for (const auto& s : live) add_unique(s.ok == want ? runners : next, s);
    }
    std::vector<std::string> from;
    for (const auto& s : runners) add_unique(from, s.cwd);
    for (const auto& cwd : from) {
      for (std::size_t m = k; m < end; ++m) {
        if (const Place p = command_paths(commands[m], cwd, sed_files, check, paths);
            p != Place::INSIDE)
          return p;
      }
      add_unique(next, RunState{cwd, false});
      if (end == k + 1 && commands[k].word == "cd") {
        std::vector<std::string> places;
        if (const Place p = cd_destinations(commands[k], cwd, check, places); p != Place::INSIDE)
          return p;
        for (auto& place : places) {
          add_unique(next, RunState{std::move(place), true});
          if (next.size() > MAX_PLACES) return Place::TOO_MANY;
        }
      } else {
        add_unique(next, RunState{cwd, true});
      }
    }
    if (next.size() > MAX_PLACES) return Place::TOO_MANY;
    live = std::move(next);
    k = end;
  }
  return Place::INSIDE;
}

// ---- the test command with operands ----

// The characters a plain operand may hold: none that a shell, or a runner that hands its operands
// to one, reads as anything but itself.
bool is_plain_char(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         std::string_view("_./:,+-").find(ch) != std::string_view::npos;
}

// Whether `w`, as the runner receives it, reads as an operand and never as an option, a setting,
// a file of options or more than one word: not empty, not beginning with '-' or '+', and only
// plain characters (so no '=', '@' or blank), or for word `i` of `split` also the shell's unquoted
// pattern characters.
bool is_plain_operand_text(std::string_view w, const text::ShellWordViews* split = nullptr,
                           std::size_t i = 0) {
  if (w.empty() || w[0] == '-' || w[0] == '+') return false;
  for (std::size_t k = 0; k < w.size(); ++k) {
    const char ch = w[k];
    if (is_plain_char(ch)) continue;
    const bool pattern = ch == '*' || ch == '?' || ch == '[' || ch == ']';
    if (!pattern || split == nullptr || split->is_literal(i, k)) return false;
  }
  return true;
}

// A ':' only after the name of a regular file of the project (a test in a file,
// "tests/test_a.py::test_b" or "spec/a_spec.rb:12"): elsewhere runners read it as a URL
// ("https://...") or as the coordinates of a plug-in to download ("group:plugin:1.0:goal").
bool colon_follows_a_file(std::string_view w, PathCheck& check) {
  const std::size_t colon = w.find(':');
  return colon == std::string_view::npos || check.is_regular_file("", w.substr(0, colon));
}

// Whether words added after a configured text (split as `own`) are operands of its last command:
// the text must not end in a separator or an operator, nor in a word after which the shell runs
// the next words as a command.
bool ends_in_an_argument(const text::ShellWordViews& own) {
  const std::size_t n = own.words.size();
  const std::string_view last = own.words[n - 1];
  if (last.empty()) return true;
  if (std::string_view(";&|").find(last.back()) != std::string_view::npos &&
      !own.is_literal(n - 1, last.size() - 1)) {
    return false;
  }
  for (std::string_view word : {"!", "time", "eval", "exec", "command", "builtin", ".", "source"}) {
    if (last == word) return false;
  }
  return true;
}

// The approved test command followed by plain operands (rule 5 of shell_policy.hpp): the text
// after the configured one passes the syntax scan, and every word of it, and every name a
// wildcard in it may become, is a plain operand that resolves inside the project by the path
// rules, from the root where the shell starts.
bool is_test_command_with_operands(const std::string& cmd, const text::ShellWordViews& split,
                                   const std::string& test_cmd,
                                   const std::filesystem::path& project_root) {
  if (cmd.size() <= test_cmd.size() || cmd.compare(0, test_cmd.size(), test_cmd) != 0) return false;
  const std::string_view rest = std::string_view(cmd).substr(test_cmd.size());
  if (!is_blank(rest[0]) || rest.find_first_of("$`") != std::string_view::npos ||
      !syntax_is_plain(rest)) {
    return false;
  }
  text::ShellWordViews own;
  try {
    own = text::shell_split_views(test_cmd);
  } catch (const rt::ValueError&) {
    return false;
  }
  const Words& words = split.words;
  const std::size_t n = own.words.size();
  if (n == 0 || words.size() <= n ||
      !std::equal(own.words.begin(), own.words.end(), words.begin()) || !ends_in_an_argument(own)) {
    return false;
  }
  PathCheck check(project_root, split);
  for (std::size_t i = n; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (is_separator(w) || !is_plain_operand_text(w, &split, i) ||
        !colon_follows_a_file(w, check) || check.literal("", w) != Place::INSIDE) {
      return false;
    }
    if (!split.unquoted_glob[i]) continue;
    std::vector<std::string> names;
    if (check.expanded("", i, &names) != Place::INSIDE) return false;
    for (const auto& name : names) {
      if (!is_plain_operand_text(name) || !colon_follows_a_file(name, check)) return false;
    }
  }
  return true;
}

// Whether the command is one the project configured (its lint check or fix or its build exactly,
// its tests exactly or with plain operands) and the user approved that configured text for this
// project: those run as the user approved them. The project chooses the texts, so an unapproved
// one is no exception to the rules.
bool is_project_command(const std::string& cmd, const text::ShellWordViews& split,
                        const Json& config, const std::filesystem::path& project_root) {
  auto approved = [&](const std::string& configured) {
    return utils::is_command_approved(project_root, configured);
  };
  const std::string lint_check = project_command(config, "linting", "check");
  const std::string lint_fix = project_command(config, "linting", "fix");
  const std::string test_cmd = project_command(config, "testing", "command");
  const std::string build_cmd = project_command(config, "building", "command");
  if (!lint_check.empty() && cmd == lint_check && approved(lint_check)) return true;
  if (!lint_fix.empty() && cmd == lint_fix && approved(lint_fix)) return true;
  if (!test_cmd.empty() &&
      (cmd == test_cmd || is_test_command_with_operands(cmd, split, test_cmd, project_root)) &&
      approved(test_cmd)) {
    return true;
  }
  return !build_cmd.empty() && cmd == build_cmd && approved(build_cmd);
}

// Which words stand where a command name does: the first, and each after a separator.
std::vector<bool> command_word_marks(const Words& words) {
  std::vector<bool> is_command_word(words.size(), false);
  is_command_word[0] = true;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (is_separator(words[i])) is_command_word[i + 1] = true;
  }
  return is_command_word;
}

// Every word `sed`, wherever it stands, starts a look up to the next separator.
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

const std::map<std::string, std::string>& model_command_environment() {
  static const std::map<std::string, std::string> environment{{"LC_ALL", "C"}};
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
  const CLocaleScope c_locale;
  const Json empty = Json::object();
  const Json& config =
      (project_config.is_null() || project_config.empty()) ? empty : project_config;
  if (!config.is_object()) throw rt::ValueError("project configuration is not a mapping");

  const std::string cmd = text::strip(command);
  if (cmd.empty()) return NOT_BLOCKED;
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

  if (is_project_command(cmd, split, config, project_root)) return NOT_BLOCKED;

  const std::vector<bool> is_command_word = command_word_marks(words);
  bool has_find = false;
  bool has_sed = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!is_command_word[i]) continue;
    if (!is_allowed(words[i])) return {true, allow_list_message(words[i])};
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
    if (writes_files(c)) return {true, write_option_message(c.word)};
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
      return {true, unresolvable_message(check.unresolved(), check.unresolved_reason())};
  }
  for (const auto& c : commands) {
    if (follows_links_while_walking(c)) return blocked(LINK_WALK_MESSAGE);
  }
  for (const auto& c : commands) {
    if (reads_names_from_a_file(c)) return blocked(NAME_LIST_MESSAGE);
  }
  if (check.walks_root()) return blocked(ROOT_WALK_MESSAGE);
  if (check.walks_own_folder()) return blocked(OWN_FOLDER_WALK_MESSAGE);
  return NOT_BLOCKED;
}

}  // namespace velkor::ai::tools::tool_support
