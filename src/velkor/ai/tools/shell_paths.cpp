// The path rules of the shell-command policy (rules 17 and 18 of shell_policy.hpp, and the look
// through walked trees of rule 21): every path a command names, every place a cd may leave the
// shell in and every name a wildcard becomes is resolved on disk inside the project, within the
// work budget. The names a wildcard became are recorded, so the text to run holds exactly the
// names checked here; a tree a command walks is looked through for .git and .velkor folders at
// any depth.

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/misc/confined_files.hpp"
#include "platform/runtime/errors.hpp"
#include "velkor/ai/tools/shell_policy.hpp"
#include "velkor/ai/tools/shell_policy_parts.hpp"
#include "velkor/core/protected_places.hpp"

namespace velkor::ai::tools::tool_support::policy_parts {

namespace {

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

}  // namespace

PathCheck::PathCheck(const std::filesystem::path& root, const text::ShellWordViews& split)
    : root_(root),
      places_(env::protected_places()),
      split_(split),
      cpu_start_(thread_cpu_seconds()) {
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

Place PathCheck::literal(const std::string& cwd, std::string_view path, std::string* physical) {
  if (!path.empty() && (path[0] == '/' || path[0] == '~')) return Place::OUTSIDE;
  if (path.find('$') != std::string_view::npos) return Place::OUTSIDE;
  return resolve(joined_path(cwd, path), physical);
}

Place PathCheck::expanded(const std::string& cwd, std::size_t i,
                          std::vector<std::string>* expansions, bool opened) {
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

Place PathCheck::cd_places(const std::string& cwd, std::string_view target,
                           std::vector<std::string>& out) {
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

Place PathCheck::walk_start(const std::string& cwd, std::string_view start) {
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

bool PathCheck::is_regular_file(const std::string& cwd, std::string_view path) {
  std::string physical;
  if (literal(cwd, path, &physical) != Place::INSIDE) return false;
  struct stat st{};
  return ::stat((real_root_ / physical).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Place PathCheck::exists_as(const std::string& cwd, const std::string& candidate, bool as_folder,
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

template <class Each>
Place PathCheck::read_folder(const std::string& physical, Each each) {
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

Place PathCheck::scan_tree(const std::string& physical) {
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

Place PathCheck::resolve(const std::string& rel, std::string* physical) {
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

bool PathCheck::spend(std::size_t units) {
  tests_ += units;
  if (tests_ > MAX_PATTERN_TESTS) return false;
  if (tests_ >= next_clock_) {
    next_clock_ = tests_ + CLOCK_EVERY;
    slow_ = thread_cpu_seconds() - cpu_start_ > max_check_cpu_seconds.load();
  }
  return !slow_;
}

Place PathCheck::unresolvable(const std::string& rel, std::string reason) {
  unresolved_ = rel.empty() ? "." : rel;
  unresolved_reason_ = std::move(reason);
  return Place::UNRESOLVABLE;
}

Place PathCheck::names_in(const std::string& physical, const std::vector<std::string>*& names) {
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

namespace {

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
  const bool opens = opens_files(c.word) || c.word == "cd";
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

}  // namespace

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

}  // namespace velkor::ai::tools::tool_support::policy_parts

namespace velkor::ai::tools::tool_support::detail {

double check_cpu_seconds() {
  return policy_parts::max_check_cpu_seconds.load();
}
void set_check_cpu_seconds(double seconds) {
  policy_parts::max_check_cpu_seconds.store(seconds);
}

}  // namespace velkor::ai::tools::tool_support::detail
