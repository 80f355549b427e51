// The path rules of the shell-command policy (rule 17 of shell_policy.hpp and the walks of rules
// 19 and 21): every path a command names, every place a cd may leave the shell in and every name
// a wildcard becomes is resolved on disk inside the project, within the budget of rule 18. The
// names a wildcard became are recorded, so the text to run holds exactly the names checked here;
// a tree a command walks is looked through for .git and .velkor folders at any depth.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velkor/ai/tools/shell_policy_parts.hpp"

namespace velkor::ai::tools::tool_support::policy_parts {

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
