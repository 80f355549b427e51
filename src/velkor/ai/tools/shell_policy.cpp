// The shell-command policy. The listed rules come first, in their order, with their messages; then
// checks that block what a shell would do beyond the listed commands (substitutions, expansions,
// glued separators, commands that run commands, options that write files). All scans are linear:
// the text comes from a model and can be large.

#include <algorithm>
#include <filesystem>
#include <optional>
#include <span>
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

constexpr std::string_view GLOB_OPTION_MESSAGE =
    "BLOCKED: Unquoted wildcards ('*', '?', '[') in words that start with '-', and unquoted braces "
    "other than '{}' in 'find' commands, are not allowed: the shell could turn them into options.";
constexpr std::string_view OUTSIDE_MESSAGE =
    "BLOCKED: The command names a path outside the project. Commands that read outside the "
    "project must go through the open_shell tool, which asks the user.";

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

// ---- paths inside the project ----

// The names of the project root, outermost first.
std::vector<std::string> root_names(const std::filesystem::path& root) {
  const auto absolute =
      (root.is_absolute() ? root : std::filesystem::current_path() / root).lexically_normal();
  std::vector<std::string> names;
  for (const auto& part : absolute.relative_path()) {
    if (!part.empty()) names.push_back(part.string());
  }
  return names;
}

bool has_glob(std::string_view name) {
  return name.find_first_of("*?[") != std::string_view::npos;
}

// A pattern the shell could expand to "..": only a leading '.' or a bracket matches one.
bool may_be_parent(std::string_view name) {
  return name == ".." || (has_glob(name) && (name[0] == '.' || name[0] == '['));
}

constexpr int OUTSIDE = -1;

// Where `path` leads, taken lexically from `depth` levels below the root: the depth it reaches,
// or OUTSIDE. A path that climbs out and back in along the root's own names stays inside; links
// are not followed (the file tools see to those).
int resolve(std::string_view path, int depth, const std::vector<std::string>& root) {
  if (!path.empty() && (path[0] == '/' || path[0] == '~')) return OUTSIDE;
  if (path.find('$') != std::string_view::npos) return OUTSIDE;
  const int levels = static_cast<int>(root.size());
  int up = 0;  // levels above the root, while the path is outside it
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view name = path.substr(start, slash - start);
    start = slash + 1;
    if (name.empty() || name == ".") continue;
    const bool parent = may_be_parent(name);
    if (up == 0) {
      if (!parent) {
        ++depth;
      } else if (depth > 0) {
        --depth;
      } else if (levels > 0) {
        if (name != "..") return OUTSIDE;  // a pattern above the root could match anything
        up = 1;
      }
      continue;
    }
    if (name == "..") {
      up = std::min(up + 1, levels);
    } else if (!has_glob(name) && name == root[static_cast<std::size_t>(levels - up)]) {
      if (--up == 0) depth = 0;
    } else {
      return OUTSIDE;  // a place beside the root
    }
  }
  return up == 0 ? depth : OUTSIDE;
}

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
  if (command == "ls") {
    return options("", "ITw", "",
                   "hide ignore tabsize width format sort time time-style block-size");
  }
  if (command == "tree") return options("", "LPIHT", "", "charset filelimit timefmt sort");
  if (command == "stat") return options("", "c", "", "format printf");
  if (command == "ps") return options("", "CGgpqstUuoOkN", "", "sort format pid ppid user group");
  // Every word is text, not a path; date still reads the files of -f and -r.
  if (command == "date") {
    return {"fr", "dIs", "file reference", "date iso-8601 rfc-3339 set", "", "", false, false};
  }
  if (command == "echo" || command == "which" || command == "type" || command == "uname" ||
      command == "id" || command == "whoami" || command == "tr") {
    return {"", "", "", "", "", "", false, false};
  }
  return {};
}

// The path operands of one simple command other than find and cd.
void path_operands(const SimpleCommand& c, std::vector<std::string_view>& out) {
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
  for (std::size_t k = skip; k < operands.size(); ++k) out.push_back(operands[k]);
}

// The starting points of find and the files its tests compare with.
void find_path_operands(const SimpleCommand& c, std::vector<std::string_view>& out) {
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

// Whether every path the commands name stays inside the project root. `cd` moves the place that
// relative paths start from, but only for what surely runs after it in that directory: the rest
// of its "&&" chain, when no "||" came before it and it is not part of a pipeline.
bool paths_stay_inside(const std::vector<SimpleCommand>& commands,
                       const std::vector<std::string_view>& sed_read_files,
                       const std::filesystem::path& project_root) {
  const std::vector<std::string> root = root_names(project_root);
  for (auto file : sed_read_files) {
    if (resolve(file, 0, root) == OUTSIDE) return false;
  }
  int depth = 0;
  bool or_in_chain = false;
  std::vector<std::string_view> paths;
  for (const auto& c : commands) {
    if (c.before == ";" || c.before == "&" || c.before == "||") depth = 0;
    if (c.before == ";" || c.before == "&") or_in_chain = false;
    if (c.before == "||") or_in_chain = true;
    if (c.word == "cd") {
      std::vector<std::string_view> targets;
      for (auto a : c.args) {
        if (a == "-" || !starts(a, "-") || a.size() < 2) targets.push_back(a);
      }
      if (targets.empty() || targets.front() == "-") return false;  // home or the last directory
      const int target = resolve(targets.front(), depth, root);
      if (target == OUTSIDE) return false;
      for (std::size_t k = 1; k < targets.size(); ++k) {
        if (resolve(targets[k], depth, root) == OUTSIDE) return false;
      }
      if (c.after == "&&" && c.before != "|" && !or_in_chain) depth = target;
      continue;
    }
    paths.clear();
    if (c.word == "find") {
      find_path_operands(c, paths);
    } else {
      path_operands(c, paths);
    }
    for (auto p : paths) {
      if (resolve(p, depth, root) == OUTSIDE) return false;
    }
  }
  return true;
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

// Whether the command is exactly one the project configured (its lint check or fix, its build,
// or its tests, with or without arguments): those run as the user wrote them.
bool is_project_command(const std::string& cmd, const Json& config) {
  const std::string lint_check = project_command(config, "linting", "check");
  const std::string lint_fix = project_command(config, "linting", "fix");
  if (cmd == lint_check || cmd == lint_fix) return true;
  const std::string test_cmd = project_command(config, "testing", "command");
  if (!test_cmd.empty() && (cmd == test_cmd || is_test_command_with_arguments(cmd, test_cmd))) {
    return true;
  }
  return cmd == project_command(config, "building", "command");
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

}  // namespace

Verdict is_command_blocked(std::string_view command, const Json& project_config,
                           const std::filesystem::path& project_root) {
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

  if (is_project_command(cmd, config)) return NOT_BLOCKED;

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
  std::vector<std::string_view> sed_read_files;  // views into `words`
  const auto looks = has_sed ? sed_looks(words) : std::vector<Args>{};
  for (const auto& look : looks) {
    sed_verdicts.push_back(check_sed_look(look, sed_read_files));
    if (sed_verdicts.back() == SedVerdict::IN_PLACE) return blocked(SED_MESSAGE);
  }

  if (!syntax_is_plain(cmd)) return blocked(SYNTAX_MESSAGE);
  const auto commands = simple_commands(words, is_command_word);
  if (runs_commands_or_shows_environment(commands, words)) return blocked(ENVIRONMENT_MESSAGE);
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
  if (!paths_stay_inside(commands, sed_read_files, project_root)) return blocked(OUTSIDE_MESSAGE);
  return NOT_BLOCKED;
}

}  // namespace velkor::ai::tools::tool_support
