/*
 * Reads the command line and starts the application, with or without a terminal. Parsing takes two
 * passes: classify labels each argument as option, plain argument or "--", then parse walks the
 * labels by index and consume_option turns known options into actions. parse_command_line turns
 * the outcome into either an exit status, with its text already written, or options for the
 * application. Only when no status is set does main go on to check the terminal, create and
 * register the application, and run it; a standard exception there ends in status 1.
 */
#include "velkor/app/main.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <regex>

#include "platform/runtime/logging.hpp"
#include "platform/runtime/memory.hpp"
#include "platform/runtime/startup_trace.hpp"
#include "platform/tui/app.hpp"
#include "velkor/app/velkor.hpp"
#include "velkor/core/app.hpp"

namespace velkor::main {
namespace detail {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view USAGE = "usage: velkor [-h] [-g GOAL] [-x]\n";
constexpr std::string_view HELP =
    "usage: velkor [-h] [-g GOAL] [-x]\n"
    "\n"
    "options:\n"
    "  -h, --help       show this help message and exit\n"
    "  -g, --goal GOAL  Path to a goal file\n"
    "  -x, --exit       Exit velkor after goal completion\n";

enum class Action { HELP, GOAL, EXIT };

// Whole names only: an abbreviation such as "--go" gives nullopt.
std::optional<Action> action_of(std::string_view option) {
  if (option == "-h" || option == "--help") return Action::HELP;
  if (option == "-g" || option == "--goal") return Action::GOAL;
  if (option == "-x" || option == "--exit") return Action::EXIT;
  return std::nullopt;
}

const char* display_name(Action a) {
  switch (a) {
    case Action::HELP:
      return "-h/--help";
    case Action::GOAL:
      return "-g/--goal";
    case Action::EXIT:
      return "-x/--exit";
  }
  return "";
}

struct ParseError {
  std::string message;
};

// One argument as the parser classifies it: an option (with or without a known action and an
// attached value) or a plain argument.
struct Optional {
  // Empty when the argument looks like an option but names none; parse then counts it as
  // unrecognised.
  std::optional<Action> action;
  std::string option;  // the option string as matched ("-g", "--goal") or the whole argument
  bool has_explicit = false;
  bool sep = false;  // the attached value came after "="
  std::string explicit_arg;
};

// Nullopt means a plain argument, and the order of the tests decides. An exact name wins; a lone
// "-" is plain; "--goal=a=b" splits at the first "=" into --goal and "a=b"; "-gfile" becomes -g
// with "file" attached.
std::optional<Optional> parse_optional(const std::string& arg) {
  if (arg.empty() || arg[0] != '-') return std::nullopt;
  if (auto a = action_of(arg)) return Optional{a, arg, false, false, {}};
  if (arg.size() == 1) return std::nullopt;
  if (auto eq = arg.find('='); eq != std::string::npos) {
    std::string name = arg.substr(0, eq);
    if (auto a = action_of(name)) return Optional{a, name, true, true, arg.substr(eq + 1)};
  }
  if (arg[1] != '-') {
    // A short option with its value or further short options attached.
    std::string prefix = arg.substr(0, 2);
    if (auto a = action_of(prefix)) return Optional{a, prefix, true, false, arg.substr(2)};
  }
  // Negative numbers such as "-5" or "-.5", and remaining text with a space in it, count as plain
  // arguments, so "-g -5" takes "-5" as the goal.
  static const std::regex negative_number("^-\\d+$|^-\\d*\\.\\d+$");
  if (std::regex_match(arg, negative_number)) return std::nullopt;
  if (arg.find(' ') != std::string::npos) return std::nullopt;
  return Optional{std::nullopt, arg, false, false, {}};
}

bool is_goal_option(const std::string& a) {
  return a == "--goal" || a == "-g" || a.rfind("--goal=", 0) == 0 ||
         (a.rfind("-g", 0) == 0 && a.size() > 2);
}

struct Parsed {
  bool help = false;
  bool exit = false;
  std::optional<std::string> goal;
};

// One argument as the first pass sees it; everything after "--" is an argument.
enum class Kind { OPTION, ARGUMENT, DASHES };

struct Classified {
  Kind kind;
  std::optional<Optional> optional;  // set for an OPTION
};

// Gives one entry per argument, in order, so the same index serves both lists. Only the first "--"
// is DASHES; a later one is a plain ARGUMENT.
std::vector<Classified> classify(const std::vector<std::string>& args) {
  std::vector<Classified> out;
  out.reserve(args.size());
  bool after_dashes = false;
  for (const auto& a : args) {
    if (after_dashes) {
      out.push_back({Kind::ARGUMENT, std::nullopt});
    } else if (a == "--") {
      after_dashes = true;
      out.push_back({Kind::DASHES, std::nullopt});
    } else {
      auto o = parse_optional(a);
      const Kind kind = o ? Kind::OPTION : Kind::ARGUMENT;
      out.push_back({kind, std::move(o)});
    }
  }
  return out;
}

using Taken = std::vector<std::pair<Action, std::optional<std::string>>>;

ParseError ignored_explicit(Action a, const std::string& explicit_arg) {
  return ParseError{std::string("argument ") + display_name(a) + ": ignored explicit argument '" +
                    explicit_arg + "'"};
}

// Moves `o` on to the next letter of a short-option cluster such as "-xg"; false (and `o`
// untouched) when that letter is no option.
bool step_into_cluster(Optional& o) {
  // Needs a non-empty explicit_arg, which consume_option checks first. From "-xgfile" the option
  // moves from -x with "gfile" to -g with "file"; from "-xg" it becomes -g with nothing attached,
  // so the next argument is its value; in "-xg=file" the "=" is dropped.
  std::string next = std::string("-") + o.explicit_arg[0];
  auto na = action_of(next);
  if (!na) return false;
  std::string rest = o.explicit_arg.substr(1);
  o.action = na;
  o.option = next;
  if (rest.empty()) {
    o.has_explicit = false;
    o.sep = false;
  } else if (rest[0] == '=') {
    o.sep = true;
    o.explicit_arg = rest.substr(1);
  } else {
    o.sep = false;
    o.explicit_arg = rest;
  }
  return true;
}

// Adds the actions of the known option at args[i] (a cluster gives several) and returns the
// index after what it consumed. A cluster that runs into an unknown letter leaves the rest in
// `extras`.
std::size_t consume_option(const std::vector<std::string>& args,
                           const std::vector<Classified>& classes, std::size_t i, Taken& actions,
                           std::vector<std::string>& extras) {
  // A copy, because step_into_cluster rewrites it while classes is const. The option's action must
  // be set; parse filters out the others.
  Optional o = *classes[i].optional;
  // Each turn returns, throws or uses up at least one attached letter, so the loop ends.
  while (true) {
    const Action a = *o.action;
    const bool takes_value = a == Action::GOAL;
    if (!o.has_explicit) {
      if (!takes_value) {
        actions.emplace_back(a, std::nullopt);
        return i + 1;
      }
      // The value must be a plain argument: "-g -x" and "-g --" both fail here rather than take
      // the next word as the path.
      if (i + 1 >= args.size() || classes[i + 1].kind != Kind::ARGUMENT)
        throw ParseError{std::string("argument ") + display_name(a) + ": expected one argument"};
      actions.emplace_back(a, args[i + 1]);
      return i + 2;
    }
    // Attached text goes to the goal whole, so "-gx" is the goal "x" and not two flags; "--goal="
    // gives an empty value.
    if (takes_value) {
      actions.emplace_back(a, o.explicit_arg);
      return i + 1;
    }
    // A flag with something attached: only a short flag may carry further short flags.
    if (o.option[1] == '-' || o.explicit_arg.empty() || o.sep || o.explicit_arg[0] == '-')
      throw ignored_explicit(a, o.explicit_arg);
    // Recorded before the next letter is tried, so "-xz" yields EXIT and leaves "-z" in extras,
    // which parse refuses at its end; "-hz" still shows the help.
    actions.emplace_back(a, std::nullopt);
    if (!step_into_cluster(o)) {
      extras.push_back("-" + o.explicit_arg);
      return i + 1;
    }
  }
}

void apply(Parsed& result, Action action, std::optional<std::string> value) {
  switch (action) {
    case Action::HELP:
      result.help = true;
      break;
    case Action::EXIT:
      result.exit = true;
      break;
    case Action::GOAL:
      result.goal = std::move(value);
      break;
  }
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

Parsed parse(const std::vector<std::string>& args) {
  const std::vector<Classified> classes = classify(args);
  Parsed result;
  std::vector<std::string> extras;
  std::size_t i = 0;
  while (i < args.size()) {
    const Classified& c = classes[i];
    // Unknown options and plain arguments are collected, not refused at once, so "foo -h" still
    // shows the help. A missing or unwanted value does throw at once.
    if (c.kind != Kind::OPTION || !c.optional->action) {
      extras.push_back(args[i]);
      ++i;
      continue;
    }
    Taken actions;
    const std::size_t stop = consume_option(args, classes, i, actions, extras);
    for (auto& [a, v] : actions) {
      apply(result, a, std::move(v));
      // Help acts the moment it is reached.
      if (result.help) return result;
    }
    i = stop;
  }
  if (!extras.empty()) throw ParseError{"unrecognized arguments: " + joined(extras)};
  return result;
}

std::string expand_vars(std::string_view s) {
  // Matches $NAME and ${NAME}. An unset variable and "${}" stay as written, and a value put in is
  // not searched again, since the matches run over the input's copy.
  static const std::regex ref("\\$([A-Za-z0-9_]+|\\{[^}]*\\})");
  std::string in(s), out;
  auto begin = std::sregex_iterator(in.begin(), in.end(), ref);
  std::size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    out += in.substr(last, static_cast<std::size_t>(m.position()) - last);
    std::string name = m[1].str();
    if (!name.empty() && name.front() == '{') name = name.substr(1, name.size() - 2);
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    out += value ? std::string(value) : m.str();
    last = static_cast<std::size_t>(m.position() + m.length());
  }
  return out + in.substr(last);
}

std::string expand_user(const std::string& s) {
  if (s.empty() || s[0] != '~') return s;
  std::size_t slash = s.find('/');
  // For "~root/g" the slash is at index 5, so the name is the 4 characters after the tilde. An
  // empty name means the current user, and a name with no account leaves the text as it was.
  std::string user = s.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string home;
  if (user.empty()) {
    if (const char* h = std::getenv("HOME")) {
      home = h;
    } else if (const passwd* pw = ::getpwuid(::getuid())) {
      home = pw->pw_dir;
    } else {
      return s;
    }
  } else {
    const passwd* pw = ::getpwnam(user.c_str());
    if (pw == nullptr) return s;
    home = pw->pw_dir;
  }
  if (home.size() > 1 && home.back() == '/') home.pop_back();
  return home + (slash == std::string::npos ? "" : s.substr(slash));
}

std::string without_trailing_separator(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

std::string resolve_goal_path(std::string_view value) {
  // Variables go first, so one whose value begins with "~" is expanded to a home folder too.
  fs::path p = expand_user(expand_vars(value));
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  fs::path absolute = p.is_absolute() ? p : cwd / p;
  // weakly_canonical resolves links in the part that exists and accepts a missing rest, so a goal
  // file that is not there still gets a full path for the error message.
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) resolved = absolute.lexically_normal();
  return without_trailing_separator(resolved.string());
}

CommandLine parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                               std::ostream& err) {
  CommandLine result;
  // Status 2 marks a usage error. A status left empty tells main to go on; a set one is the exit
  // code.
  auto fail = [&](const std::string& message) {
    err << USAGE << "velkor: error: " << message << "\n";
    result.status = 2;
    return result;
  };
  // Counted on the raw arguments before parsing, so a repeated goal is refused even when -h is
  // given too.
  int goal_options = 0;
  for (const auto& a : args)
    if (is_goal_option(a)) ++goal_options;
  if (goal_options > 1) return fail("multiple --goal options are not allowed");
  Parsed parsed;
  try {
    parsed = parse(args);
  } catch (const ParseError& e) {
    return fail(e.message);
  }
  if (parsed.help) {
    out << HELP;
    result.status = 0;
    return result;
  }
  if (parsed.exit) result.cli_options["exit"] = true;
  if (parsed.goal) {
    std::string path = resolve_goal_path(*parsed.goal);
    std::error_code ec;
    // The error_code form does not throw: a path that cannot be examined counts as not found.
    if (!fs::exists(path, ec)) {
      // Logging is not set up yet: the line goes to standard error only.
      err << "Error: goal file not found: " << path << "\n";
      result.status = 1;
      return result;
    }
    result.cli_options["goal"] = path;
  }
  return result;
}

bool has_terminal() {
  if (!platform::tui::terminal_available()) return false;
  // Standard input and output both elsewhere (a file, a pipe): a run for a script, not a person.
  return ::isatty(STDIN_FILENO) == 1 || ::isatty(STDOUT_FILENO) == 1;
}

}  // namespace detail

int main(std::optional<std::vector<std::string>> argv) {
  std::vector<std::string> args = argv ? *argv : std::vector<std::string>{};
  detail::CommandLine command_line = detail::parse_command_line(args, std::cout, std::cerr);
  if (command_line.status) {
    std::cout.flush();
    return *command_line.status;
  }
  try {
    const bool terminal = detail::has_terminal();
    const nlohmann::ordered_json& options = command_line.cli_options;
    if (!terminal && !(options.contains("goal") && options.contains("exit"))) {
      // Nothing could be shown or typed, and nothing would end the program.
      std::cerr << "velkor needs a terminal; use -g FILE -x to run a goal without one.\n";
      return 2;
    }
    auto app = std::make_unique<::velkor::velkor::Velkor>(command_line.cli_options);
    // Registered before the run starts; the unique_ptr keeps ownership and holds the application
    // until the run returns.
    env::register_app(app.get());
    return terminal ? app->run_app() : app->run_without_terminal();
  } catch (const std::exception& e) {
    std::cerr << "velkor: unexpected error: " << e.what() << "\n";
    return 1;
  }
}

int main(int argc, char** argv) {
  platform::runtime::startup_trace::note(platform::runtime::startup_trace::Moment::MAIN);
  // Tuned before the argument strings below are allocated.
  platform::runtime::tune_allocator();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return main(std::optional<std::vector<std::string>>(std::move(args)));
}

}  // namespace velkor::main
