#pragma once
// Internal to the shell-command policy: what its parts share. The reading (shell_reading.cpp)
// splits a command into simple commands and writes the text to run; the path rules
// (shell_paths.cpp) resolve every path and expand every wildcard, and record the names each
// wildcard became; the test-command operands (shell_test_operands.cpp) decide what may follow the
// approved project commands; shell_policy.cpp holds the other rules, in the order of
// shell_policy.hpp, and the public entry points.

#include <dirent.h>
#include <fnmatch.h>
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
#include <set>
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
#include "velkor/core/protected_places.hpp"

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
// and separators glued to other text.
bool syntax_is_plain(std::string_view s);
// Which words stand where a command name does: the first, and each after a separator.
std::vector<bool> command_word_marks(const Words& words);
std::vector<SimpleCommand> simple_commands(const Words& words,
                                           const std::vector<bool>& is_command_word);
// `word` in single quotes, a quote inside as '\''.
std::string quoted_word(std::string_view word);

// ---- how commands read their options (shell_policy.cpp) ----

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

// ---- the path rules (shell_paths.cpp) ----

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
inline std::atomic<double> max_check_cpu_seconds{10.0};

// The checking thread's CPU time in seconds; infinity when it cannot be read, so the bound
// refuses rather than never holds.
inline double thread_cpu_seconds() {
  timespec now{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) {
    return std::numeric_limits<double>::infinity();
  }
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

inline std::string joined_path(const std::string& base, std::string_view rel) {
  if (base.empty()) return std::string(rel);
  std::string out = base;
  out += '/';
  out += rel;
  return out;
}

// `base` (free of ".." and links' names resolved or not) joined with `rel`, ".." taken lexically as
// a shell's logical cd does; nullopt when it climbs above the root.
inline std::optional<std::string> logical_join(const std::string& base, std::string_view rel) {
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

inline std::vector<Component> components_of(const text::ShellWordViews& split, std::size_t i) {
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
// component with the file tools' resolver, and wildcards expanded by the policy itself into the
// names the text to run will hold.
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

  // Word `i` with its wildcards expanded from `cwd`, as the text to run will hold it: every
  // component with a wildcard becomes the names of its folder that match it (byte order, a
  // leading '.' matched only by a '.', "." and ".." among the names), the components after it
  // are kept where the name exists (and is a folder before a '/'). The names are recorded for the
  // text to run (names_of); none is the word itself. `expansions` receives them too. With
  // `opened` false the command only shows the names (echo): then the folders listed or looked
  // names up in must lie inside, and the names themselves need not lead anywhere.
  Place expanded(const std::string& cwd, std::size_t i,
                 std::vector<std::string>* expansions = nullptr, bool opened = true) {
    const std::string_view w = split_.words[i];
    if (const Place p = literal(cwd, w); p != Place::INSIDE) return p;
    const auto parts = components_of(split_, i);
    const bool trailing_slash = parts.size() > 1 && parts.back().text.empty();
    // A name written as a folder ("*/") is followed to see that it is one.
    const bool followed = opened || trailing_slash;
    std::vector<std::string> candidates{""};  // relative to cwd, as the text will hold them
    bool first = true;
    bool matched = false;        // a wildcard part has been expanded
    bool last_is_listed = true;  // the last name of every candidate came from a listing
    for (const auto& part : parts) {
      if (part.text.empty()) {
        first = false;
        continue;
      }
      std::vector<std::string> next;
      for (const auto& candidate : candidates) {
        if (!part.wildcard) {
          // The name is looked up in each folder a wildcard found.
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
          if (::fnmatch(part.pattern.c_str(), name.c_str(), FNM_PERIOD) != 0) continue;
          if (first && name[0] == '-') return Place::OPTION;
          next.push_back(joined_path(candidate, name));
        }
      }
      candidates = std::move(next);
      first = false;
      last_is_listed = part.wildcard;
      matched = matched || part.wildcard;
    }
    if (!matched) candidates.clear();
    if (matched && (trailing_slash || !last_is_listed)) {
      std::vector<std::string> existing;
      for (auto& candidate : candidates) {
        bool exists = false;
        if (const Place p = exists_as(cwd, candidate, trailing_slash, exists); p != Place::INSIDE)
          return p;
        if (!exists) continue;
        if (trailing_slash) candidate += '/';
        existing.push_back(std::move(candidate));
      }
      candidates = std::move(existing);
    }
    for (const auto& candidate : candidates) {
      if (!followed) break;
      if (const Place p = resolve(joined_path(cwd, candidate)); p != Place::INSIDE) return p;
    }
    auto [it, added] = names_.try_emplace(i, candidates);
    if (!added && it->second != candidates) names_differ_ = true;
    if (expansions) *expansions = std::move(candidates);
    return Place::INSIDE;
  }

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
    if (physical.empty()) {
      walks_root_ = true;
      return p;
    }
    for (const auto& folder : own_folders_) {
      if (folder == physical || folder.starts_with(physical + "/")) walks_own_folder_ = true;
    }
    return scan_tree(physical);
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
  // Whether `candidate` (from `cwd`) exists: its folder resolved inside, then the name itself
  // looked up without following it, or followed and a folder when `as_folder`.
  Place exists_as(const std::string& cwd, const std::string& candidate, bool as_folder,
                  bool& exists) {
    const std::size_t slash = candidate.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : candidate.substr(0, slash);
    const std::string name = slash == std::string::npos ? candidate : candidate.substr(slash + 1);
    std::string physical;
    if (const Place p = resolve(joined_path(cwd, parent), &physical); p != Place::INSIDE) return p;
    const std::filesystem::path full = real_root_ / physical / name;
    struct stat st{};
    exists = as_folder ? ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)
                       : ::lstat(full.c_str(), &st) == 0;
    return Place::INSIDE;
  }

  // Reads the folder at `physical` (from the real root), calling `each(name, d_type)` for every
  // entry but "." and "..", until it returns a place, which is then the result. A folder that does
  // not exist, or is no folder, has no entries; one that cannot be read is unresolvable.
  template <class Each>
  Place read_folder(const std::string& physical, Each each) {
    DIR* d = ::opendir((real_root_ / physical).c_str());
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
      if (const std::optional<Place> stop = each(name, entry->d_type)) {
        place = *stop;
        break;
      }
    }
    ::closedir(d);
    return place;
  }

  // Looks through the tree at `physical` (from the real root) as a walk that follows no link
  // does, for a .git or .velkor folder (or file) at any depth; the first met is noted. A folder
  // costs one unit and every 16 names one more; one that cannot be listed is unresolvable.
  Place scan_tree(const std::string& physical) {
    std::vector<std::string> pending{physical};
    while (!pending.empty() && walked_internals_.empty()) {
      const std::string dir = std::move(pending.back());
      pending.pop_back();
      if (!scanned_.insert(dir).second) continue;
      if (!spend(1)) return exhausted();
      std::size_t count = 0;
      const Place place =
          read_folder(dir, [&](std::string_view name, unsigned char type) -> std::optional<Place> {
            if (++count % 16 == 0 && !spend(1)) return exhausted();
            std::string child = joined_path(dir, name);
            if (name == ".git" || name == ".velkor") {
              walked_internals_ = std::move(child);
              return Place::INSIDE;
            }
            bool is_dir = type == DT_DIR;
            if (type == DT_UNKNOWN) {
              struct stat st{};
              is_dir = ::lstat((real_root_ / child).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            }
            if (is_dir) pending.push_back(std::move(child));
            return std::nullopt;
          });
      if (place != Place::INSIDE) return place;
    }
    return Place::INSIDE;
  }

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
    const Place place =
        read_folder(physical, [&](std::string_view name, unsigned char) -> std::optional<Place> {
          if (!spend(1)) return exhausted();
          list.emplace_back(name);
          return std::nullopt;
        });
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

// Why a text to run could not be written.
enum class TextFault { NONE, QUOTED_SEPARATOR, CANNOT_EXPAND };
// The words of `split` from word `from` on, as the text to run: separators as they are, every
// other word in single quotes, a leading "~" or "~/" replaced by HOME, a wildcard by the names
// `check` recorded for it (itself when none). nullopt, with `fault` saying why, when a word
// cannot be written so.
std::optional<std::string> text_to_run(const text::ShellWordViews& split, const PathCheck& check,
                                       std::size_t from, TextFault& fault);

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
