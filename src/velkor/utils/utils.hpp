#pragma once
// Helpers shared by the modules of the package.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/async.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/regex.hpp"
#include "platform/tui/text.hpp"
#include "velkor/core/env.hpp"

namespace velkor::platform::misc {
struct ConfinedPath;
}  // namespace velkor::platform::misc

namespace velkor::utils {

// ---- shell commands ----

// The record of one shell run. Its JSON form has the members in this order: command, stdout,
// stderr, returncode (integer or null), error, timed_out.
struct ShellResult {
  std::string command;
  std::string stdout_text;
  std::string stderr_text;
  std::optional<int> returncode;  // exit status, -N for death by signal N; unset when unfinished
  bool error = false;             // could not run, or timed out
  bool timed_out = false;
};
void to_json(nlohmann::ordered_json& j, const ShellResult& r);
nlohmann::ordered_json to_json(const ShellResult& r);

// Runs `command` as one /bin/sh command line (argv, nothing quoted or rewritten) in a session and
// process group of its own, stdin from /dev/null, both outputs captured (each up to
// env::SHELL_OUTPUT_CAPTURE_LIMIT bytes, invalid UTF-8 replaced). At the time-out (default
// env::PROJECT_COMMAND_TIMEOUT(), read only when `timeout` is empty) the group is stopped and the
// record says so. A failing command never raises; a bad time-out setting raises its ValueError
// before anything starts; cancellation stops the group and then throws Cancelled.
platform::runtime::Async<ShellResult> run_shell_command(std::string command,
                                                        std::optional<double> timeout = {});

// Python's " ".join(command.split()): runs of Unicode white space collapse to one blank, none at
// the ends. The key of the shell grants.
std::string canonicalize_command(std::string_view command);
// The operating system's name (uname's sysname, "Linux") and the shell that runs commands ("sh",
// since they run through /bin/sh).
std::pair<std::string, std::string> detect_environment();

// ---- tool arguments from a model (utils/tool_arguments.cpp) ----
// Each checks one argument's JSON kind and raises ValueError "argument '{name}' must be
// {expected}, not {type}" ({type} the Python name of the kind) when it does not fit.
// "a string".
const std::string& arg_text(const nlohmann::ordered_json& value, std::string_view name);
// "an integer": an integer as it is, a float with an integral value as that integer; values beyond
// the 64-bit range are clamped to it. Booleans are no integers.
std::int64_t arg_int(const nlohmann::ordered_json& value, std::string_view name);
// "an integer or null": null gives nullopt.
std::optional<std::int64_t> arg_optional_int(const nlohmann::ordered_json& value,
                                             std::string_view name);
// "a list of strings"; a bad element reads "... not a list holding {type}".
std::vector<std::string> arg_text_list(const nlohmann::ordered_json& value, std::string_view name);

// ---- progress lines ----

// Prints `text` through the application on the loop when the current goal record has verbose
// set; otherwise nothing. Any thread; never throws.
void verbose_message(std::string_view text) noexcept;

// ---- the file tools' first and last steps (utils/file_edits.cpp) ----

// Where `path`, as a tool was given it, leads: inside `project_root`, never into .git or the
// program's own folder, and never a protected file. A name with a control character is refused
// (PathError), and so is a spelling the system would refuse, with its FileError (ENOTDIR, EISDIR
// when `creating` a file, ENOENT when `creating`; otherwise a missing file is left to
// names_regular_file).
platform::misc::ConfinedPath editable_place(const std::filesystem::path& project_root,
                                            const std::string& path, bool creating);
// The same for reading: PathError "Path '{path}' lies inside .git/ or .velkor/, where the tools do
// not read files."; every spelling the system would refuse, ENOENT included, as its FileError.
platform::misc::ConfinedPath readable_place(const std::filesystem::path& project_root,
                                            const std::string& path);
// The read refusal of readable_place for a key that names a file (a summary's); other keys pass.
void require_readable_key(const std::filesystem::path& project_root, const std::string& path);
// True when `place` names an existing regular file as it was spelt.
bool names_regular_file(const platform::misc::ConfinedPath& place);

// Writes `content` over the file at `place` (atomically; errors name the path as given), records
// the place (relative to the real root) as modified in `record`, and returns "Successfully
// performed {count} replacements in '{path}'.", logged as `tool`'s result, with the verbose
// "Editing file" line.
std::string write_replacements(std::string_view tool, const platform::misc::ConfinedPath& place,
                               const std::string& path, std::string_view content, std::size_t count,
                               const std::shared_ptr<env::GoalRecord>& record);

// ---- the application shell's helpers (utils/app_settings.cpp, utils/commands.cpp) ----

using Json = nlohmann::ordered_json;

// Starts `coro` as a task on the loop (at the next turn) that runs to its end unawaited; a failure
// nobody awaited is logged.
platform::runtime::Task<void> background_task(platform::runtime::Async<void> coro,
                                              std::string name = {});
// When `older` holds a task that still runs: logs `warning`, cancels the task and waits until it
// has ended, without taking its outcome (only this caller's own cancellation passes). The older
// run's clean-up then cannot land on the caller's new run.
platform::runtime::Async<void> cancel_older_task(std::optional<platform::runtime::Task<void>> older,
                                                 std::string warning);
// Cancels every background task still running (the quit); how many were cancelled.
std::size_t cancel_background_tasks();
bool background_tasks_running();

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

// The written form of .velkor/config.json: JSON indented by 2, non-ASCII as \u escapes, keys in
// map order, no final line break. Every writer of the file uses it.
std::string project_config_text(const Json& value);
// Replaces .velkor/config.json (an absolute path under the current directory) with `config`,
// creating .velkor when missing: atomically, an existing file's mode and a link kept. A value
// holding NaN or Infinity is refused before anything is written. On any failure prints "\nError
// saving project configuration to <path>: <error>" in red and returns false; never raises.
bool save_project_config(const Json& config);
// The developer's hourly rate: dev_rate of the file (of the live project_config when the file
// cannot be read) when it is a finite number above 0, else env::DEFAULT_DEV_RATE; a stored value
// that is no such number logs a warning. Never raises.
double get_dev_rate(env::App& app);
// "<H>h <M>m" of the hours rounded to whole minutes (halves away from zero); "0h 0m" for negative
// or non-finite input.
std::string format_hours_to_h_m(double hours);
// A web address as a piece of styled text: style blue, and a link to the address over its whole
// length.
platform::tui::StyledText link_piece(std::string_view address);

// The project's .velkor/config.json: the default configuration when there is no file; {} for a
// file of white space only; a configuration without `ignore` (also that {}) gets the default
// ignore list as its first key. A file that cannot be read, is not JSON, not an object, or holds
// NaN/Infinity raises an error naming the file.
Json load_project_config();
// Reading the project configuration's sections: a configuration, section or value that is falsy
// (absent, null, false, 0, "", [] or {}) counts as empty. A truthy configuration that is not an
// object raises ValueError "Project configuration is not an object"; a truthy section that is not
// an object "Project configuration key '<section>' is not an object"; a truthy command that is not
// text "Project configuration key '<section>.<key>' is not text".
// The section as an object ({} when empty).
Json config_section(const std::optional<Json>& config, std::string_view section);
Json config_section(const Json& config, std::string_view section);
// A command of a section (as config_section gives it), stripped of white space ("" when empty).
std::string config_text(const Json& section_value, std::string_view section, std::string_view key);
// A switch of a section: the truth of its value (absent is false).
bool config_flag(const Json& section_value, std::string_view key);
// The goal record's change records (filepath, deleted, explanation) as a text for prompts:
// "No files were modified." for an empty list; otherwise one entry per record, in list order,
// joined with "\n": "- `<filepath>`: <explanation>", or "- `<filepath>` (deleted): <explanation>"
// when `deleted` is true; further lines of an explanation are indented by two blanks. A missing
// member counts as empty text, or as false. ValueError for a list entry that is not an object.
std::string collate_deltas(const Json& deltas);
// True when .velkor/config.json and the summaries database both exist in the project.
bool isInitialised();
// The summaries database at the current directory joined with env::CODEBASE_SUMMARIES_DB, read
// read-only: every key with its entry; an empty mapping when there is no file. A store that cannot
// be read raises its error; a value that is not an entry raises ValueError
// "Unreadable summary entry for '<key>' in <path>".
env::SummariesMap load_codebase_summaries();
// The database's path: the current directory joined with env::CODEBASE_SUMMARIES_DB.
std::string summaries_db_path();
// One stored value as an entry (the loader's and the summaries tool's one reading).
env::SummaryEntry parse_summary_entry(std::string_view key, std::string_view value,
                                      std::string_view db_path);
// The last goal text saved in .velkor/; "" (and a developer-log warning) when there is none.
std::string load_last_goal();
void save_last_goal(std::string_view goal);
// Keeps the latest proposal text in .velkor/last_proposal.md, beside the last goal (nothing reads
// it back). A failure is the warning "Could not save the last proposal: <error>"; never raises.
void save_last_proposal(std::string_view text) noexcept;

// ---- the goal steps' prompt helpers (utils/goal_helpers.cpp) ----

// The entries that name a file of the current tree (env::get_app().codebase_structure), each
// once, in the order given. An entry is stripped and loses every leading "./" first; the match is
// exact and case-sensitive. A repeat is dropped silently; any other miss is dropped with the debug
// line "Dropped selected path that is not a file of the codebase: <entry>". A null tree gives [].
std::vector<std::string> filter_selections(const std::vector<std::string>& paths);
// "- <path>" per path, joined with "\n", no final line break; "(no files)" for none.
std::string gen_files_manifest(const std::vector<std::string>& files);
// One block per path, in order, joined with "\n\n", no final line break; "(no files)" for none.
// A block is "### <path>\n", a fence, "\n", the text (ending in "\n"; nothing for an empty file)
// and the fence again. The fence is backticks, one more than the longest run in the text and at
// least three. The text keeps its line endings; invalid UTF-8 shows as U+FFFD. A file not shown
// gets "### <path>\n(not shown: <reason>)": "outside the project" (an absolute path or one with a
// ".." component), the opener's error text (a link out, no regular file, gone, unreadable), or
// "binary file" (a NUL byte among the first 8,000). Files are read through the confined resolver
// and the regular-file open, on the calling thread.
std::string get_multi_file_contents(const std::vector<std::string>& files,
                                    const std::filesystem::path& project_root);
// "Q<i>: <question>\nA<i>: <answer>" per entry numbered from 1, joined with "\n\n", no final line
// break; "" for none.
std::string print_clarification(const std::vector<env::GoalRecord::ClarificationEntry>& entries);

// ---- goal directives (utils/directives.cpp) ----
// The text with every match of each env::DIRECTIVE_REGEX pattern removed, case-insensitively, in
// the table's order, then trimmed once.
std::string strip_all_directives(std::string_view goal_text);
// One directive pattern compiled case-insensitively; ValueError naming the pattern when it does
// not compile.
platform::text::Regex compile_directive_pattern(std::string_view pattern);

// ---- the developer rate (utils/rates.cpp) ----
// The rate without decimals when it is whole ("100"), else with exactly two ("87.50"); no
// thousands separators.
std::string rate_display(double rate);

// ---- the codebase tree ----

// "dir/name", or `name` at the top ("" as `dir`).
std::string join_rel(std::string_view dir, std::string_view name);
// One node of a walk: the node and the relative path of the directory that holds it.
struct TreeItem {
  const env::CodebaseNode* node;
  std::string path;
  std::string rel_path() const { return join_rel(path, node->name); }
};
// Every node below the root, in pre-order; nothing for a null tree.
std::vector<TreeItem> iterate_tree(const env::CodebaseNode* tree);
inline std::vector<TreeItem> iterate_tree(const env::CodebaseTree& tree) {
  return iterate_tree(tree.get());
}
// The relative paths of the file nodes, in walk order.
std::vector<std::string> get_all_files(const env::CodebaseNode* tree);
inline std::vector<std::string> get_all_files(const env::CodebaseTree& tree) {
  return get_all_files(tree.get());
}
// One line per node below the root, in walk order: prefix, "├── " or "└── ", the name ("/"
// after a directory). Control characters of names show as \n, \r, \t or \xNN.
std::vector<std::string> build_tree(const env::CodebaseNode* tree);
inline std::vector<std::string> build_tree(const env::CodebaseTree& tree) {
  return build_tree(tree.get());
}
// Text content: text/*, the textual application/ types, and every +json or +xml suffix.
bool is_text_mime(std::string_view mime);

// ---- path patterns ----
// The syntax (README, "Path patterns"): "/" separates components; a leading "./" or "/" and a
// trailing "/" are dropped; an empty pattern matches nothing. A pattern matches a path when it
// matches the whole path or a leading run of its components, anchored at the project root.
// Within a component: * (any run), ? (one character), [...] with ! or ^ and ranges, \ quotes.
// A component that is exactly ** matches zero or more components. Case-sensitive.
class PathPatterns {
 public:
  PathPatterns() = default;
  explicit PathPatterns(const std::vector<std::string>& patterns);
  bool matches(std::string_view path) const;
  bool empty() const { return patterns_.empty(); }

  struct Token {
    enum class Kind { LITERAL, ANY, STAR, CLASS };
    Kind kind = Kind::LITERAL;
    char32_t literal = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
  };

 private:
  struct Component {
    enum class Kind { LITERAL, GLOB, ANY_DEPTH };
    Kind kind = Kind::LITERAL;
    std::string literal;
    std::vector<Token> tokens;
  };
  static Component compile_component(std::string_view part);
  std::vector<std::vector<Component>> patterns_;
};
bool should_ignore(std::string_view path, const PathPatterns& patterns);
bool should_include(std::string_view path, const PathPatterns& patterns);
bool should_ignore(std::string_view path, const std::vector<std::string>& patterns);
bool should_include(std::string_view path, const std::vector<std::string>& patterns);
// A list setting of the project configuration: empty when missing; ValueError "The '<key>'
// setting of .velkor/config.json must be a list of texts." for any other shape.
std::vector<std::string> pattern_list_setting(const Json& config, std::string_view key);

// ---- the settings file (HOME / env::APP_CONFIG_FILE) ----
// A settings file that exists but cannot be read (parse_failure false) or parsed (true).
class SettingsFileError : public platform::runtime::Error {
 public:
  SettingsFileError(bool parse_failure, std::string message)
      : Error(std::move(message)), parse_failure_(parse_failure) {}
  const char* kind() const noexcept override { return parse_failure_ ? "YAMLError" : "OSError"; }
  bool parse_failure() const noexcept { return parse_failure_; }

 private:
  bool parse_failure_;
};
// nullopt without a home directory.
std::optional<std::filesystem::path> app_config_path();
// Removes a leading UTF-8 byte-order mark.
std::string preprocess_yaml(std::string_view text);
// nullopt when the file is missing, empty or white space only; else its mapping. Throws
// SettingsFileError for a file that cannot be read, or whose YAML, top level or login/balance
// section is unusable (a null section counts as missing).
std::optional<Json> read_app_config();
// Writes the whole mapping atomically with mode 0600 (folders created 0700). Raises when the
// write fails or when writes are blocked for this run (the file could not be read at start).
void write_app_config(const Json& settings);
void block_app_config_writes(bool blocked = true);
bool app_config_writes_blocked();
// `loaded` completed with each missing section and each missing key of a section from
// `defaults`; present values and other keys stay in order. Null gives a copy of the defaults.
Json apply_defaults(const Json& loaded, const Json& defaults);

}  // namespace velkor::utils
