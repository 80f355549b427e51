#pragma once
// Internal to the shell-command policy: what its parts share, part by part. The rule map in
// shell_policy.hpp names each rule's file. Calls go one way: shell_policy.cpp (the entry point,
// the messages and the other rules) calls every part; the project's own commands call the reading
// and the path rules; the path rules call the option readers; the option readers call only the
// reader of sed scripts (sed_script.cpp); the reading calls no other part (the text to run only
// reads the names a PathCheck recorded).
//  - The reading (shell_reading.cpp) splits the words of text::command_words into simple
//    commands, holds the reading's own refusals (quoted separators, an incomplete end) and writes
//    the words and the text to run.
//  - How the allowed commands read their words (shell_options.cpp): their options, the operands
//    that are paths, the trees they walk, the files they take names from, sed's scripts.
//  - The path rules (shell_paths.cpp) resolve every path and expand every wildcard within the
//    work budget, record the names each wildcard became and look through walked trees.
//  - The project's own commands (shell_test_operands.cpp) decide what may follow the approved
//    project commands.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/misc/confined_files.hpp"
#include "platform/runtime/errors.hpp"
#include "platform/text/text.hpp"
#include "velkor/ai/tools/shell_policy.hpp"

namespace velkor::ai::tools::tool_support {

namespace policy_parts {

namespace misc = platform::misc;
namespace rt = platform::runtime;
namespace text = platform::text;

// The words of a command are views into the split words, and a command's arguments are a run of
// them: long commands make many words, so nothing is copied per word.
using Words = std::vector<std::string_view>;
using Args = std::span<const std::string_view>;

inline bool is_separator(std::string_view w) {
  return w == "|" || w == "||" || w == "&&" || w == "&" || w == ";";
}

inline bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

inline bool is_cluster(std::string_view w) {
  return w.size() > 1 && w[0] == '-' && w[1] != '-';
}

inline bool cluster_has(std::string_view w, std::string_view letters) {
  return is_cluster(w) && w.substr(1).find_first_of(letters) != std::string_view::npos;
}

inline bool starts(std::string_view w, std::string_view prefix) {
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

// ---- the reading (shell_reading.cpp) ----

// Whether the text is free of everything a POSIX shell (or bash) would do beyond running the
// words: substitutions, expansions, subshells, input redirection, line breaks, control characters
// and separators glued to other text. A comment is skipped, and a line continuation read through.
bool syntax_is_plain(std::string_view s);
// Whether a word that is a separator holds a quoted or escaped character ("';'", "\\|"): the
// policy would take it for a separator, the shell for a word.
bool has_quoted_separator(const text::ShellWordViews& split);
// Whether the last word is a separator after which the shell needs another command.
bool ends_incomplete(const Words& words);
// Which words stand where a command name does: the first, and each after a separator.
std::vector<bool> command_word_marks(const Words& words);
std::vector<SimpleCommand> simple_commands(const Words& words,
                                           const std::vector<bool>& is_command_word);

// ---- how the allowed commands read their words (shell_options.cpp) ----

enum class SedVerdict { OK, IN_PLACE, SCRIPT };
// The words after one `sed`, up to a separator: in-place options, then script files and the
// scripts themselves; `read_files` receives the files the scripts read.
SedVerdict check_sed_look(Args look, std::vector<std::string_view>& read_files);

// The path operands of one simple command other than find and cd; `operands_only` (when given)
// receives the operands alone, without the files that options name.
void path_operands(const SimpleCommand& c, std::vector<std::string_view>& out,
                   std::vector<std::string_view>* operands_only = nullptr);
// The starting points of find and the files its tests compare with; `start_points` (when given)
// receives the starting points alone.
void find_path_operands(const SimpleCommand& c, std::vector<std::string_view>& out,
                        std::vector<std::string_view>* start_points = nullptr);
// Whether the command walks the directory trees of its operands (of "." when it names none).
bool walks_tree(const SimpleCommand& c);
// Whether the command may open a file named by its words (echo and the like never do).
bool opens_files(std::string_view command);
// Whether the command follows symbolic links while it walks a tree (or, for find, tests what it
// walks).
bool follows_links_while_walking(const SimpleCommand& c);
// Whether the command takes the names of the files to open from a file or from the input.
bool reads_names_from_a_file(const SimpleCommand& c);
// Whether date (`c`) has an operand that is no format, which sets the clock.
bool date_sets_the_clock(const SimpleCommand& c);

// ---- the path rules (shell_paths.cpp) ----

// Where a path leads.
// TOO_MANY_FOLDERS: a walked tree that holds more folders than the budget lets the check look
// through.
enum class Place {
  INSIDE,
  OUTSIDE,
  PROTECTED,
  OPTION,
  TOO_MANY,
  TOO_MANY_FOLDERS,
  TOO_SLOW,
  UNRESOLVABLE
};

// Paths of a command checked against the real project root, links followed component by
// component with the file tools' resolver, and wildcards expanded by the policy itself into the
// names the text to run will hold.
class PathCheck {
 public:
  PathCheck(const std::filesystem::path& root, const text::ShellWordViews& split);

  // A path (part of a word or a whole one) taken as the command receives it, from `cwd`;
  // `physical` as for resolve.
  Place literal(const std::string& cwd, std::string_view path, std::string* physical = nullptr);

  // Word `i` with its wildcards expanded from `cwd`, as the text to run will hold it: every
  // component with a wildcard becomes the names of its folder that match it (byte order, a
  // leading '.' matched only by a '.', "." and ".." among the names), the components after it
  // are kept where the name exists (and is a folder before a '/'). The names are recorded for the
  // text to run (names_of); none is the word itself. `expansions` receives them too. With
  // `opened` false the command only shows the names (echo): then the folders listed or looked
  // names up in must lie inside, and the names themselves need not lead anywhere.
  Place expanded(const std::string& cwd, std::size_t i,
                 std::vector<std::string>* expansions = nullptr, bool opened = true);

  // The names word `i` became where it was expanded (empty: it stays itself), or nullptr when it
  // never was.
  const std::vector<std::string>* names_of(std::size_t i) const {
    const auto it = names_.find(i);
    return it == names_.end() ? nullptr : &it->second;
  }
  // Whether a word became other names from one of the places it may run in than from another.
  bool names_differ() const { return names_differ_; }
  // A .git or .velkor folder inside a tree that a command walks, from the project root; empty
  // when none was met.
  const std::string& walked_internals() const { return walked_internals_; }

  // The places `cd` may lead to from `cwd` with the target `target` (one the shell wrote out):
  // the logical one, with ".." taken lexically as cd -L does, and the physical one, as cd -P does
  // (and bash when the logical one fails).
  Place cd_places(const std::string& cwd, std::string_view target, std::vector<std::string>& out);

  // A walk of the tree at `start` from `cwd`: noted when it starts at the project root, where it
  // would reach .git/ and .velkor/, and when it starts above one of velkor's own folders (links
  // met while walking are not followed: the options that follow them are refused on their own).
  Place walk_start(const std::string& cwd, std::string_view start);
  bool walks_root() const { return walks_root_; }
  bool walks_own_folder() const { return walks_own_folder_; }
  // Whether the last PROTECTED verdict was for one of velkor's own folders.
  bool in_own_folder() const { return in_own_folder_; }

  // Whether `path` from `cwd` leads, inside the project, to a regular file.
  bool is_regular_file(const std::string& cwd, std::string_view path);

  const text::ShellWordViews& split() const { return split_; }
  // The path that could not be resolved, from the project root, and why.
  const std::string& unresolved() const { return unresolved_; }
  const std::string& unresolved_reason() const { return unresolved_reason_; }

 private:
  // Whether `candidate` (from `cwd`) exists: its folder resolved inside, then the name itself
  // looked up without following it, or followed and a folder when `as_folder`.
  Place exists_as(const std::string& cwd, const std::string& candidate, bool as_folder,
                  bool& exists);

  // Reads the folder at `physical` (from the real root), calling `each(name, d_type)` for every
  // entry but "." and "..", until it returns a place, which is then the result. A folder that does
  // not exist, or is no folder, has no entries; one that cannot be read is unresolvable.
  template <class Each>
  Place read_folder(const std::string& physical, Each each);

  // Looks through the tree at `physical` (from the real root) as a walk that follows no link
  // does, for a .git or .velkor folder (or a link to one) at any depth; the first met is noted. A
  // folder costs one unit and every 16 names one more; one that cannot be listed is unresolvable.
  Place scan_tree(const std::string& physical);

  // `rel` (from the root) resolved: OUTSIDE when it or its target leaves the root, PROTECTED
  // in a protected place; `physical` receives the target relative to the real root.
  Place resolve(const std::string& rel, std::string* physical = nullptr);

  // Counts `units` of work; false once the work or the CPU time of the check is used up.
  bool spend(std::size_t units);
  // Why spend() refused.
  Place exhausted() const { return slow_ ? Place::TOO_SLOW : Place::TOO_MANY; }
  // Why spend() refused while a walked tree was looked through.
  Place walk_exhausted() const { return slow_ ? Place::TOO_SLOW : Place::TOO_MANY_FOLDERS; }

  Place unresolvable(const std::string& rel, std::string reason);

  // The names of the directory at `physical` (from the real root) into `names`: "." and "..",
  // then the entries in the shell's sorted order (byte order here); only those two when it does
  // not exist or is no directory. UNRESOLVABLE when it cannot be listed for another reason: the
  // shell's expansion may find names there. Listed once per command.
  Place names_in(const std::string& physical, const std::vector<std::string>*& names);

  std::filesystem::path root_;
  std::filesystem::path real_root_;
  misc::ProtectedPlaces places_;
  std::vector<std::string> own_folders_;  // those inside the root, from the real root
  bool broken_ = false;
  const text::ShellWordViews& split_;
  std::size_t tests_ = 0;
  std::size_t next_clock_ = 0;
  bool slow_ = false;
  double cpu_start_ = 0;  // the thread's CPU time when the check began
  std::map<std::string, std::vector<std::string>> listings_;
  std::string unresolved_;
  std::string unresolved_reason_;
  std::map<std::size_t, std::vector<std::string>> names_;
  bool names_differ_ = false;
  std::set<std::string> scanned_;
  std::string walked_internals_;
  bool walks_root_ = false;
  bool walks_own_folder_ = false;
  bool in_own_folder_ = false;
};

// The read files of the sed looks, each with the first word of its look, so each is judged from
// the directory its own command runs in.
using SedFiles = std::vector<std::pair<const std::string_view*, std::string_view>>;

// Checks the paths of every command from each directory it may run in.
Place check_paths(const std::vector<SimpleCommand>& commands, const SedFiles& sed_files,
                  PathCheck& check);

// ---- the text to run (shell_reading.cpp) ----

// The text to run of the words of `split` from word `from` on: separators as they are, every other
// word in single quotes, a leading tilde prefix "~" or "~/" replaced by HOME and a wildcard by the
// names `check` recorded for it (itself when none). nullopt when a word cannot be expanded so.
std::optional<std::string> text_to_run(const text::ShellWordViews& split, const PathCheck& check,
                                       std::size_t from);

// ---- the project's own commands (shell_test_operands.cpp) ----

// The text to run when the command is one the project configured (its lint check or fix or its
// build exactly, its tests exactly or with operands that only choose tests) and the user approved
// that configured text for this project: the configured text, with any operands added after it
// as quoted words. nullopt for any other command.
std::optional<std::string> project_command_text(const std::string& cmd,
                                                const text::ShellWordViews& split,
                                                const Json& config,
                                                const std::filesystem::path& project_root);

}  // namespace policy_parts

}  // namespace velkor::ai::tools::tool_support