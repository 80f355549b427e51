// The project's own commands (rule 5 of shell_policy.hpp): the lint check, the lint fix, the build
// and the test command run as the user approved them, their configured text unchanged. Words
// after the test command only choose tests: they are added only for runners whose operands
// select tests (pytest, python -m unittest, jest, vitest, mocha, rspec, cargo test, go test with
// "./" packages), as quoted words, and only when every one is a plain operand inside the project
// (for unittest also a test file of the project or a dotted name of a module at its root); for
// runners whose
// operands are targets, goals, phases, tasks or scripts (make, ninja, mvn, gradle, ant, rake,
// sbt, just, task, npm/yarn/pnpm run), and for any runner not known, nothing is added.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velkor/ai/tools/shell_policy_parts.hpp"
#include "velkor/utils/command_approvals.hpp"

namespace velkor::ai::tools::tool_support::policy_parts {

namespace {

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
bool colon_follows_a_file(const std::string& cwd, std::string_view w, PathCheck& check) {
  const std::size_t colon = w.find(':');
  return colon == std::string_view::npos || check.is_regular_file(cwd, w.substr(0, colon));
}

// The folders (from the root) the configured text (`own`) runs its last command in: the root, or
// after a leading chain of "cd DIR &&" every place those cds may leave the shell in. nullopt when
// the folder cannot be told: a cd in another form (options, no target, "-", a wildcard) or
// anywhere else in the text, or one that leads outside.
std::optional<std::vector<std::string>> runner_folders(const text::ShellWordViews& own,
                                                       PathCheck& check) {
  const Words& words = own.words;
  std::vector<std::string> folders{""};
  std::size_t k = 0;
  for (; k + 2 < words.size() && words[k] == "cd" && words[k + 2] == "&&"; k += 3) {
    const std::string_view target = words[k + 1];
    if (target.empty() || starts(target, "-") || is_separator(target) || own.unquoted_glob[k + 1] ||
        own.unquoted_brace[k + 1]) {
      return std::nullopt;
    }
    std::vector<std::string> next;
    for (const auto& folder : folders) {
      if (check.cd_places(folder, target, next) != Place::INSIDE) return std::nullopt;
    }
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    folders = std::move(next);
  }
  for (; k < words.size(); ++k) {
    if (words[k] == "cd" || words[k] == "pushd" || words[k] == "popd") return std::nullopt;
  }
  return folders;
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

// How the runner of a configured test command reads words added after it.
enum class Operands {
  NONE,         // targets, goals, phases, tasks or scripts, or a runner not known: nothing added
  SELECTORS,    // tests to run: plain operands
  GO_PACKAGES,  // go test: plain operands that begin with "./"
  PYTHON_TESTS  // python -m unittest: test files and dotted names of the project's modules
};

// python, python3 or python3.N: the interpreters whose "-m" runs a test runner.
bool is_python(std::string_view program) {
  if (program == "python" || program == "python3") return true;
  if (!starts(program, "python3.") || program.size() == 8) return false;
  return std::all_of(program.begin() + 8, program.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view w) {
  if (w.empty() || (w[0] >= '0' && w[0] <= '9')) return false;
  return std::all_of(w.begin(), w.end(), [](char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// Whether every part of `w` between the separators `sep` is an identifier.
bool identifiers_between(std::string_view w, char sep) {
  for (;;) {
    const std::size_t at = w.find(sep);
    if (!is_identifier(w.substr(0, at))) return false;
    if (at == std::string_view::npos) return true;
    w.remove_prefix(at + 1);
  }
}

// A name unittest loads from the project: a test file of it ("tests/test_a.py", which unittest
// turns into the module "tests.test_a") or a dotted name ("pkg.tests.test_a.TestA.test_b"),
// whose first part is a module or a package with an __init__.py in `cwd`, where it runs. With
// "-m" Python looks in the folder it starts in first, so such a module is the project's; any other
// name could import a module of the interpreter's own (some act on being imported), and a
// namespace folder gives way to a package of that name found later. Without that first look
// (PYTHONSAFEPATH) no name is the project's.
bool is_project_test_name(const std::string& cwd, std::string_view w, PathCheck& check) {
  const char* safe_path = std::getenv("PYTHONSAFEPATH");
  if (safe_path && *safe_path) return false;
  // As the first word after "unittest" it would start discovery, whose operands are no tests.
  if (text::lower(w) == "discover") return false;
  std::string_view first;
  if (w.ends_with(".py")) {
    if (!check.is_regular_file(cwd, w)) return false;
    std::string_view module = w.substr(0, w.size() - 3);
    if (starts(module, "./")) module.remove_prefix(2);
    if (!identifiers_between(module, '/')) return false;
    first = module.substr(0, module.find('/'));
    if (first.size() == module.size()) return true;  // a file at the root is that module
  } else {
    if (!identifiers_between(w, '.')) return false;
    first = w.substr(0, w.find('.'));
  }
  const std::string name(first);
  return check.is_regular_file(cwd, name + ".py") ||
         check.is_regular_file(cwd, name + "/__init__.py");
}

// The runner of the last simple command of the configured text (`own`), which receives the words
// added: its program's name after any settings ("CI=1 pytest"), and the subcommand for the
// runners that have one.
Operands runner_operands(const text::ShellWordViews& own) {
  const Words& words = own.words;
  std::size_t first = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (is_separator(words[i])) first = i + 1;
  }
  auto is_setting = [](std::string_view w) {
    const std::size_t eq = w.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    return std::all_of(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(eq), [](char c) {
      return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
  };
  while (first < words.size() && is_setting(words[first])) ++first;
  if (first >= words.size()) return Operands::NONE;
  const std::string_view path = words[first];
  const std::string_view program = path.substr(path.rfind('/') + 1);
  auto word = [&](std::size_t k) {
    return first + k < words.size() ? words[first + k] : std::string_view();
  };
  auto among = [](std::string_view w, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), w) != names.end();
  };
  if (among(program, {"pytest", "py.test", "jest", "vitest", "mocha", "rspec"})) {
    return Operands::SELECTORS;
  }
  if (is_python(program) && word(1) == "-m" && word(2) == "pytest") return Operands::SELECTORS;
  // Discovery takes a folder, a pattern and a top folder, not tests.
  if (is_python(program) && word(1) == "-m" && word(2) == "unittest" &&
      text::lower(word(3)) != "discover") {
    return Operands::PYTHON_TESTS;
  }
  if (program == "npx" && among(word(1), {"jest", "vitest", "mocha"})) return Operands::SELECTORS;
  if (program == "bundle" && word(1) == "exec" && word(2) == "rspec") return Operands::SELECTORS;
  if (program == "cargo" && word(1) == "test") return Operands::SELECTORS;
  if (program == "go" && word(1) == "test") return Operands::GO_PACKAGES;
  return Operands::NONE;
}

// The approved test command followed by operands that only choose tests (rule 5 of
// shell_policy.hpp): the runner takes selectors, the text after the configured one passes the
// syntax scan, and every word of it, and every name a wildcard in it may become, is a plain
// operand that resolves inside the project by the path rules, from the folder where the runner
// runs (the root, or where a leading "cd DIR &&" of the configured text leads). The text to run is
// the configured one with the operands as quoted words; nullopt when the words are not such
// operands.
std::optional<std::string> test_command_with_operands(const std::string& cmd,
                                                      const text::ShellWordViews& split,
                                                      const std::string& test_cmd,
                                                      const std::filesystem::path& project_root) {
  constexpr auto no = std::nullopt;
  if (cmd.size() <= test_cmd.size() || cmd.compare(0, test_cmd.size(), test_cmd) != 0) return no;
  const std::string_view rest = std::string_view(cmd).substr(test_cmd.size());
  if (!is_blank(rest[0]) || rest.find_first_of("$`") != std::string_view::npos ||
      !syntax_is_plain(rest)) {
    return no;
  }
  text::ShellWordViews own;
  try {
    own = text::command_words(test_cmd);
  } catch (const rt::ValueError&) {
    return no;
  }
  const Words& words = split.words;
  const std::size_t n = own.words.size();
  if (n == 0 || words.size() <= n ||
      !std::equal(own.words.begin(), own.words.end(), words.begin()) || !ends_in_an_argument(own)) {
    return no;
  }
  const Operands runner = runner_operands(own);
  if (runner == Operands::NONE) return no;
  PathCheck check(project_root, split);
  // The operands are read where the runner runs: after "cd tests &&", from tests/.
  const auto folders = runner_folders(own, check);
  if (!folders) return no;
  for (std::size_t i = n; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (runner == Operands::GO_PACKAGES && !starts(w, "./")) return no;
    if (is_separator(w) || !is_plain_operand_text(w, &split, i)) return no;
    const bool python_tests = runner == Operands::PYTHON_TESTS;
    for (const auto& cwd : *folders) {
      if (!colon_follows_a_file(cwd, w, check) || check.literal(cwd, w) != Place::INSIDE) return no;
      if (!split.unquoted_glob[i]) {
        if (python_tests && !is_project_test_name(cwd, w, check)) return no;
        continue;
      }
      std::vector<std::string> names;
      if (check.expanded(cwd, i, &names) != Place::INSIDE) return no;
      // A pattern that matches nothing reaches unittest as itself, a name of no module.
      if (python_tests && names.empty()) return no;
      for (const auto& name : names) {
        if (!is_plain_operand_text(name) || !colon_follows_a_file(cwd, name, check)) return no;
        if (runner == Operands::GO_PACKAGES && !starts(name, "./")) return no;
        if (python_tests && !is_project_test_name(cwd, name, check)) return no;
      }
    }
  }
  const auto operands = text_to_run(split, check, n);
  if (!operands) return no;
  return test_cmd + " " + *operands;
}

}  // namespace

std::optional<std::string> project_command_text(const std::string& cmd,
                                                const text::ShellWordViews& split,
                                                const Json& config,
                                                const std::filesystem::path& project_root) {
  // The project chooses the texts, so an unapproved one is no exception to the rules.
  auto approved = [&](const std::string& configured) {
    return utils::is_command_approved(project_root, configured);
  };
  const std::string lint_check = project_command(config, "linting", "check");
  const std::string lint_fix = project_command(config, "linting", "fix");
  const std::string test_cmd = project_command(config, "testing", "command");
  const std::string build_cmd = project_command(config, "building", "command");
  for (const std::string* exact : {&lint_check, &lint_fix, &test_cmd, &build_cmd}) {
    if (!exact->empty() && cmd == *exact && approved(*exact)) return cmd;
  }
  if (test_cmd.empty()) return std::nullopt;
  auto text = test_command_with_operands(cmd, split, test_cmd, project_root);
  if (text && approved(test_cmd)) return text;
  return std::nullopt;
}

}  // namespace velkor::ai::tools::tool_support::policy_parts
