// The shell-command policy: the entry point that runs the rules of shell_policy.hpp in order,
// their messages, and the rules on whole commands and single ones (the allow-list, find's and
// sed's refusals, the syntax scan, what runs commands or shows the environment, ps, options that
// write, wildcards that become options, braces). The other parts are named in
// shell_policy_parts.hpp. The text scans are linear (the text comes from a model and can be
// large); the work on disk is bounded per command.

#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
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
    "not allowed. A '>' inside quotes counts too: to match one in a pattern, write '.' in its "
    "place, or '\\x3e' with 'grep -P'.";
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

constexpr std::string_view CLOCK_MESSAGE =
    "BLOCKED: 'date' may only show and format the time: an operand that does not begin with '+' "
    "(a format) sets the system clock, as '-s' does, and is not allowed.";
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
constexpr std::string_view TOO_MANY_FOLDERS_MESSAGE =
    "BLOCKED: The command walks more folders than can be checked; name a smaller folder.";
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
constexpr std::string_view LINE_BREAK_MESSAGE =
    "BLOCKED: A line break outside quotes is not allowed: write the commands on one line, joined "
    "with ';' or '&&'.";
constexpr std::string_view INCOMPLETE_MESSAGE =
    "BLOCKED: The command ends in '|', '&&' or '||', so it is incomplete: add the command that "
    "follows it, or leave the separator out.";
constexpr std::string_view NOT_THE_SAME_MESSAGE =
    "BLOCKED: The command's text to run, read again, is not judged the same as the command. Write "
    "the words out without wildcards.";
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

}  // namespace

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

std::map<std::string, std::string> model_command_environment(
    const std::filesystem::path& project_root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> environment{{"LC_ALL", "C"}};
  const char* path = std::getenv("PATH");
  if (path == nullptr) return environment;
  // An empty or relative entry is searched from the project, where a repository may ship its own
  // "cat", and so is an absolute one inside it (a checked-in bin/ or virtual environment first on
  // PATH) or in velkor's own folders: only entries that lead outside all of them are kept, judged
  // as written and where their links lead. A root that cannot be resolved keeps none.
  std::error_code error;
  const fs::path root = fs::absolute(project_root, error).lexically_normal();
  const fs::path real_root = error ? fs::path() : fs::canonical(root, error);
  const bool judged = !error && !real_root.empty();
  const misc::ProtectedPlaces places = judged ? env::protected_places() : misc::ProtectedPlaces{};
  auto leads_outside = [&](std::string_view entry) {
    if (!judged || entry.empty() || entry[0] != '/') return false;
    fs::path written = fs::path(entry).lexically_normal();
    if (!written.has_filename() && written.has_relative_path()) written = written.parent_path();
    std::error_code missing;
    const fs::path real = fs::canonical(written, missing);
    if (missing) return false;  // nothing to search there now
    std::vector<fs::path> closed{root, real_root};
    closed.insert(closed.end(), places.folders.begin(), places.folders.end());
    return std::none_of(closed.begin(), closed.end(), [&](const fs::path& folder) {
      return misc::is_at_or_below(folder, written) || misc::is_at_or_below(folder, real);
    });
  };
  std::string kept;
  const std::string_view entries(path);
  for (std::size_t start = 0; start <= entries.size();) {
    const std::size_t colon = std::min(entries.find(':', start), entries.size());
    const std::string_view entry = entries.substr(start, colon - start);
    start = colon + 1;
    if (!leads_outside(entry)) continue;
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

std::vector<std::string> model_command_unset() {
  return {"BASHOPTS", "SHELLOPTS",   "BASH_ENV", "ENV",
          "CDPATH",   "BASH_FUNC_*", "LESSOPEN", "LESSCLOSE"};
}

Verdict is_command_blocked(std::string_view command, const Json& project_config,
                           const std::filesystem::path& project_root) {
  PolicyDecision decision = check_command(command, project_config, project_root);
  return {decision.blocked, std::move(decision.message)};
}

namespace {

// What one reading of a command is judged to be, and whether it is one of the project's own
// commands (which run as configured).
struct Judgement {
  PolicyDecision decision;
  bool project_command = false;
};

Judgement refused(std::string_view message) {
  return {blocked(message), false};
}

// The rules from rule 3 on, for `cmd` read as `split`; the project's own commands only when
// `config` is given.
Judgement judge(const std::string& cmd, const text::ShellWordViews& split, const Json* config,
                const std::filesystem::path& project_root) {
  const Words& words = split.words;
  // A text with something in it that reads as no words is one the policy cannot read.
  if (words.empty()) return refused(UNSPLITTABLE_MESSAGE);
  if (cmd.find('>') != std::string::npos) return refused(REDIRECTION_MESSAGE);

  if (config) {
    if (auto text = project_command_text(cmd, split, *config, project_root)) {
      return {{false, std::nullopt, std::move(*text)}, true};
    }
  }
  if (split.line_break) return refused(LINE_BREAK_MESSAGE);
  if (has_quoted_separator(split)) return refused(QUOTED_SEPARATOR_MESSAGE);
  if (ends_incomplete(words)) return refused(INCOMPLETE_MESSAGE);

  const std::vector<bool> is_command_word = command_word_marks(words);
  bool has_find = false;
  bool has_sed = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!is_command_word[i]) continue;
    if (!is_allowed(words[i])) return refused(allow_list_message(words[i]));
    has_find = has_find || words[i] == "find";
    has_sed = has_sed || words[i] == "sed";
  }
  if (has_find && std::any_of(words.begin(), words.end(),
                              [](std::string_view w) { return w == "-exec" || w == "-execdir"; })) {
    return refused(FIND_MESSAGE);
  }
  std::vector<SedVerdict> sed_verdicts;
  SedFiles sed_files;  // views into `words`
  std::vector<std::string_view> read_files;
  const auto looks = has_sed ? sed_looks(words) : std::vector<Args>{};
  for (const auto& look : looks) {
    read_files.clear();
    sed_verdicts.push_back(check_sed_look(look, read_files));
    if (sed_verdicts.back() == SedVerdict::IN_PLACE) return refused(SED_MESSAGE);
    for (auto file : read_files) sed_files.emplace_back(look.data(), file);
  }

  if (!syntax_is_plain(cmd)) return refused(SYNTAX_MESSAGE);
  const auto commands = simple_commands(words, is_command_word);
  if (runs_commands_or_shows_environment(commands, words)) {
    return refused(ENVIRONMENT_MESSAGE);
  }
  if (ps_may_show_others(commands)) return refused(PS_MESSAGE);
  if (has_find && std::any_of(words.begin(), words.end(), [](std::string_view w) {
        return w == "-ok" || w == "-okdir" || w == "-delete" || w == "-fprint" || w == "-fprint0" ||
               w == "-fprintf" || w == "-fls";
      })) {
    return refused(FIND_WRITE_MESSAGE);
  }
  if (std::find(sed_verdicts.begin(), sed_verdicts.end(), SedVerdict::SCRIPT) !=
      sed_verdicts.end()) {
    return refused(SED_SCRIPT_MESSAGE);
  }
  for (const auto& c : commands) {
    if (writes_files(c)) return refused(write_option_message(c.word));
  }
  if (expands_into_options(commands, split)) return refused(GLOB_OPTION_MESSAGE);
  for (const auto& c : commands) {
    if (!opens_files(c.word)) continue;
    for (std::size_t k = 0; k < c.args.size(); ++k) {
      if (has_brace_expansion(split, c.first + 1 + k)) return refused(BRACE_MESSAGE);
    }
  }
  for (const auto& c : commands) {
    if (c.word == "date" && date_sets_the_clock(c)) return refused(CLOCK_MESSAGE);
  }
  PathCheck check(project_root, split);
  switch (check_paths(commands, sed_files, check)) {
    case Place::INSIDE:
      break;
    case Place::OUTSIDE:
      return refused(OUTSIDE_MESSAGE);
    case Place::PROTECTED:
      return refused(check.in_own_folder() ? OWN_FOLDER_MESSAGE : PROTECTED_MESSAGE);
    case Place::OPTION:
      return refused(GLOB_OPTION_MESSAGE);
    case Place::TOO_MANY:
      return refused(TOO_MANY_PLACES_MESSAGE);
    case Place::TOO_MANY_FOLDERS:
      return refused(TOO_MANY_FOLDERS_MESSAGE);
    case Place::TOO_SLOW:
      return refused(TOO_SLOW_MESSAGE);
    case Place::UNRESOLVABLE:
      return refused(unresolvable_message(check.unresolved(), check.unresolved_reason()));
  }
  for (const auto& c : commands) {
    if (follows_links_while_walking(c)) return refused(LINK_WALK_MESSAGE);
  }
  for (const auto& c : commands) {
    if (reads_names_from_a_file(c)) return refused(NAME_LIST_MESSAGE);
  }
  if (check.walks_root()) return refused(ROOT_WALK_MESSAGE);
  if (check.walks_own_folder()) return refused(OWN_FOLDER_WALK_MESSAGE);
  if (!check.walked_internals().empty()) {
    return refused(nested_walk_message(check.walked_internals()));
  }
  auto text = text_to_run(split, check, 0);
  if (!text) return refused(CANNOT_EXPAND_MESSAGE);
  return {{false, std::nullopt, std::move(*text)}, false};
}

}  // namespace

PolicyDecision check_command(std::string_view command, const Json& project_config,
                             const std::filesystem::path& project_root) {
  const CLocaleScope c_locale;
  const Json empty = Json::object();
  const Json& config =
      (project_config.is_null() || project_config.empty()) ? empty : project_config;
  if (!config.is_object()) throw rt::ValueError("project configuration is not a mapping");

  const std::string cmd = stripped_command(command);
  if (cmd.empty()) return {};
  text::ShellWordViews split;
  try {
    split = text::command_words(cmd);
  } catch (const rt::ValueError&) {
    // A guard refuses what it cannot read, even though the shell tools check this first.
    return blocked(UNSPLITTABLE_MESSAGE);
  }
  Judgement first = judge(cmd, split, &config, project_root);
  if (first.decision.blocked || first.project_command) return std::move(first.decision);
  const std::string& text = first.decision.run_text;
  // The rules again on the words that run, read from the text to run as the shell will read
  // them: a name the project ships may have turned a wildcard into a script or an operand of its
  // own, and whatever a rule may have missed between the words judged and the text written, it
  // runs only as judged.
  text::ShellWordViews again;
  try {
    again = text::command_words(text);
  } catch (const rt::ValueError&) {
    return blocked(NOT_THE_SAME_MESSAGE);
  }
  const Judgement guard = judge(text, again, nullptr, project_root);
  if (guard.decision.blocked) return guard.decision;
  if (guard.decision.run_text != text) return blocked(NOT_THE_SAME_MESSAGE);
  return std::move(first.decision);
}

}  // namespace velkor::ai::tools::tool_support
