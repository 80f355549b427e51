#pragma once
// The shell-command policy: whether a command that a model wants to run may run without the user's
// say. safe_shell runs only what it allows; open_shell asks before anything it refuses. Every
// refusal is a message beginning "BLOCKED: ". The rules run in this order, and the first that
// decides ends the check:
//
//  1. Configuration: null or {} counts as empty; a section present but not a mapping, or an entry
//     present but not text, is a ValueError (no verdict).
//  2. Text: stripped of the blanks a shell skips (space, tab, newline; a carriage return or a
//     no-break space stays a character of its word); an empty command is allowed (the tools
//     refuse it first).
//  3. Words: read as a POSIX shell (dash) reads them (text::command_words): only space, tab and
//     newline separate words; an unquoted '#' that begins a word begins a comment to the end of
//     the line; a backslash-newline outside single quotes is removed; inside double quotes a
//     backslash is removed before '$', '`', '"', '\' and a newline and kept before anything else.
//     A text that cannot be read (an unclosed quote, a trailing backslash) or that holds no word
//     is refused. Every later rule reads these words.
//  4. Redirection: a '>' anywhere, quoted or not (even in a comment), is refused; the message
//     says how to match one ('.', or '\x3e' with grep -P).
//  5. The project's own commands, once the user approved the configured text for this project
//     (utils::is_command_approved): the lint check, the lint fix, the build and the test command
//     pass when the command is exactly their text, and run as that text. The test command also
//     passes followed by operands that only choose tests, where its runner is one whose operands
//     select tests: pytest, py.test, "python -m pytest|unittest", jest, vitest, mocha (npx too),
//     rspec (also after "bundle exec"), "cargo test", and "go test" with operands that begin with
//     "./" (the runner is the program of the configured text's last command, after any
//     NAME=value settings). For runners whose operands are targets, goals, phases, tasks or
//     scripts (make, ninja, mvn, gradle, ant, rake, sbt, just, task, npm/yarn/pnpm run) and for
//     a runner not known, nothing is added. The operands are words that are no separator, that
//     the syntax scan (rule 9) takes as plain, that hold only ASCII letters, digits and
//     "_./:,+-" (and unquoted '*', '?', '[', ']' as wildcards), begin with neither '-' nor '+',
//     hold a ':' only after the name of a regular file of the project
//     ("tests/test_a.py::test_b"), and resolve inside the project by the path rule (rule 17), as
//     do all the names a wildcard among them becomes, which must be plain operands too. A name
//     that is no path ("test_parse") resolves inside as a missing one. They are read from the
//     folder the runner runs in: the root, or after a leading chain of "cd DIR &&" in the
//     configured text every place those cds may lead (inside the project); a cd anywhere else in
//     it, or one with options, "-", no target or a wildcard, takes no operands. The configured text
//     must end in a word of its last command, not in a separator, an operator or a word that makes
//     the next words a command ("!", "eval", ...). It runs as configured, the operands after it
//     as single-quoted words, wildcards expanded as in rule 23. Anything else is judged by the
//     rules below, like any other command.
// 5a. Line breaks: a newline outside quotes (a second command, or the end of a comment) is
//     refused with a message to join the commands with ';' or '&&'.
// 5b. Quoted separators: a word that is a separator ("|", "||", "&&", "&", ";") with a quoted or
//     escaped character ("';'", "\|") is refused: the shell would take it as a word. It comes
//     before the allow-list, which would name the word after it.
// 5c. Incomplete commands: a last word "|", "&&" or "||" is refused (the shell would wait for the
//     rest); a last ";" or "&" is not.
//  6. Allow-list: the first word and each word after a separator word ("|", "||", "&&", "&",
//     ";") must be on tool_catalog::ALLOWED_SHELL_COMMANDS.
//  7. find: no "-exec" or "-execdir" anywhere in a command that runs find.
//  8. sed: no in-place option in the words after any word "sed".
//  9. Syntax scan: no command, process or arithmetic substitution, variable expansion, subshell,
//     input redirection, line break, control character, or separator joined to other text. A
//     comment is skipped (but for its control characters) and a line continuation read through,
//     as the shell does.
// 10. Commands that run commands or show the environment: env, printenv, set, time with operands,
//     any word under /proc or naming an environ file.
// 11. ps: bare only, and not while PS_FORMAT, PS_PERSONALITY or CMD_ENV is set.
// 12. find options that write files or ask to run commands (-ok, -delete, -fprint, ...).
// 13. sed scripts that write files or run commands, script files, and scripts that cannot be read.
// 14. Options that write files or change the system (sort -o, a second uniq operand, tree -o,
//     file -C, less --log-file, date -s, ...).
// 15. Unquoted wildcards in words that begin with '-', and braces other than "{}" in find.
// 16. Unquoted braces holding ',' or ".." in commands that read files (bash expands them). Then
//     a date operand that does not begin with '+': date reads it as the time to set the clock to.
// 17. Paths, from every directory a cd may leave the shell in (more than 64 such places are
//     refused): every path word, every cd target, and every name a wildcard in any word becomes
//     are resolved on disk, links followed component by component (the file tools' resolver).
//     One that leads outside the project, or into a protected place (.git/, .velkor/, or
//     velkor's own folders: env::protected_places()), is refused; for a command that opens no
//     file (echo and the like) a wildcard's names are only listed, so every directory listed or
//     looked in counts and the names themselves do not. The policy expands wildcards itself, in
//     the C locale: a component with '*', '?' or '[' becomes the names of its folder that fnmatch
//     matches with it (a leading '.' matched only by a '.'; "." and ".." among the names), in byte
//     order; a component after it is kept where the name exists. A wildcard that may become a
//     word beginning with '-' is refused. A path that cannot be resolved (too long, a link loop,
//     a folder that cannot be searched or listed) is refused with a message naming it.
// 18. Budget: rule 17 and the look through walked trees of rule 21 may spend 100,000 units of
//     work (a name listed or matched is one, a path resolved 64, a walked folder one and every
//     16 names in it one more); beyond them the command is refused as naming too many places, or,
//     when a walked tree used them up, as walking more folders than can be checked. The work alone
//     decides: the clock is read only as the checking thread's CPU time, with a bound far above
//     what the budget takes, and reaching that has a message of its own.
// 19. Options that follow links while walking a tree (find -L, -follow, -xtype, %Y, grep -R,
//     ls/dir/du -L, tree -l).
// 20. Options that read the names of the files to open from a file or the input (--files0-from,
//     find -files0-from, file -f).
// 21. Walks (grep -r, find, ls -R, dir -R, du, tree) that start at the project root, or at a
//     folder that holds one of velkor's own folders (a project that is the home folder), or
//     whose tree holds a .git or .velkor folder, or a link to one, at any depth (a vendored
//     clone; a submodule's .git file, which only names where its repository lies, does not
//     count): the message names the first one met. Walks follow no link (rule 19), nor does the
//     look through the tree.
// 22. The text to run: the words as read in rule 3, each in single quotes (a "'" inside as
//     "'\''"), a tilde prefix the shell expands ("~" or "~/" first in a word, unquoted, with no
//     quote before its '/': not "''~" or "~''") replaced by HOME and each wildcard by the names
//     rule 17 expanded it into (itself when it matched nothing), joined by the separator words
//     read ('|', '||', '&&', '&', ';'). Refused: "~user", and a wildcard whose names differ
//     between the places a cd may leave the shell in ("cd x ; ls *"; after "cd x &&" there is one).
// 23. The words that run: the text to run is read as in rule 3 and rules 3 to 22 judge its words
//     again, as a shell expands before it runs, so a name in the project that a wildcard became is
//     judged for what it means (a sed script with the 'e' flag or an 'r' of a link outside, a
//     second uniq operand, ...), and whatever a rule missed between the words judged and the text
//     written is judged as it will run; the command is allowed only when that verdict allows it
//     with the same text to run. The project's own
//     commands (rule 5) run as configured and are not judged again. Anything allowed runs as the
//     text of rule 22: the shell expands nothing, so its dialect (dash or bash), locale and
//     options cannot make it run other words than those checked. The tools still show the model
//     its own command.
//
// Where each rule lives (the parts are described in shell_policy_parts.hpp): shell_policy.cpp
// runs them in order and holds 1 to 4, 6, 7, 10 to 12, 14 to 16 and 23; shell_test_operands.cpp
// holds 5 and the checks of 1 on its entries; shell_reading.cpp 5a to 5c, the syntax scan of 9
// and the text to run of 22 (the reading of 3 is text::command_words); shell_options.cpp reads
// which words are options, paths, walks and sed scripts (for 8, 13, 16, 17 and 21) and holds 19
// and 20; sed_script.cpp reads one sed script (13); shell_paths.cpp holds 17, 18 and the look
// through walked trees of 21.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkor::ai::tools::tool_support {

using Json = nlohmann::ordered_json;

// (blocked, message): (false, nullopt) when the command may run without asking, else true and a
// message beginning "BLOCKED: ".
using Verdict = std::pair<bool, std::optional<std::string>>;

// The verdict of the rules above on a command and, when it may run, the text to run: the
// command as the policy read it (rules 22 and 23), or the project's own command as configured.
struct PolicyDecision {
  bool blocked = false;
  std::optional<std::string> message;  // set exactly when blocked, beginning "BLOCKED: "
  std::string run_text;                // empty when blocked, and for the empty command
};

// The verdict of the rules above on `command`, with the text to run. `project_config` is the
// project configuration mapping; `project_root` the project (a relative root counts from the
// current directory). Blocking (it reads the disk): call it off the event loop.
PolicyDecision check_command(
    std::string_view command, const Json& project_config = Json(),
    const std::filesystem::path& project_root = std::filesystem::current_path());

// The verdict alone of check_command.
Verdict is_command_blocked(
    std::string_view command, const Json& project_config = Json(),
    const std::filesystem::path& project_root = std::filesystem::current_path());

// `command` without the blanks a shell skips at its ends (space, tab, newline); any other
// character, a carriage return or a no-break space among them, is part of the command's words.
std::string stripped_command(std::string_view command);

// The variables a model's command runs with on top of velkor's own environment: LC_ALL=C, so the
// programs it starts read names byte by byte as the policy did, and PATH with only its absolute
// entries that exist and lead, as written and after links, outside `project_root` and velkor's
// own folders (env::protected_places()): an empty, relative or in-project entry would find
// programs the project ships. None left: the system's standard search path. Blocking (it reads
// the disk): call it off the event loop.
std::map<std::string, std::string> model_command_environment(
    const std::filesystem::path& project_root = std::filesystem::current_path());

// The variables a model's command runs without, whatever velkor's own environment holds, since
// they change what a shell or an allowed program runs: a file or exported functions a shell
// reads as it starts (BASH_ENV, ENV, BASH_FUNC_*), its options (BASHOPTS, SHELLOPTS), where a
// bare cd goes (CDPATH), and the programs less runs on the files it opens (LESSOPEN, LESSCLOSE).
// A trailing '*' stands for every name it begins (process::RunOptions::env_remove).
std::vector<std::string> model_command_unset();

namespace detail {
// The sed-script check of the policy: true when GNU sed could run `script` without writing files
// or running commands, and the script can be read completely. `read_file`, when given, receives
// the name of the file that an 'r' or 'R' command reads, if there is one.
bool sed_script_is_safe(std::string_view script,
                        std::optional<std::string_view>* read_file = nullptr);

// The bound on the checking thread's CPU time, in seconds (tests lower it to see its refusal).
double check_cpu_seconds();
void set_check_cpu_seconds(double seconds);
}  // namespace detail

}  // namespace velkor::ai::tools::tool_support
