// How the allowed commands read their words: the options each command takes and which of them
// take a value, a file or the pattern, read the way getopt does; from them, which words are the
// paths a command opens, whether it walks a tree or follows links while walking, whether it takes
// the names of its files from a file, and which words are sed's scripts. A reader errs towards
// reading a path where the command might not.

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "velkor/ai/tools/shell_policy.hpp"
#include "velkor/ai/tools/shell_policy_parts.hpp"

namespace velkor::ai::tools::tool_support::policy_parts {

namespace {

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
  bool reads_files = true;  // false for commands that never open a file, whatever their words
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
  if (command == "ls" || command == "dir") {
    return options("", "ITw", "",
                   "hide ignore tabsize width format sort time time-style block-size");
  }
  if (command == "tree") return options("", "LPIHT", "", "charset filelimit timefmt sort");
  if (command == "stat") return options("", "c", "", "format printf");
  // Every word is text, not a path; date still reads the files of -f and -r.
  if (command == "date") {
    return {"fr", "dIs", "file reference", "date iso-8601 rfc-3339 set", "", "", false, false};
  }
  if (command == "echo" || command == "which" || command == "type" || command == "uname" ||
      command == "id" || command == "whoami" || command == "tr") {
    return {"", "", "", "", "", "", false, false, false};
  }
  return {};
}

// Reads the options of one simple command (other than find) as the command does.
template <class OnOption, class OnOperand>
void read_command_options(const SimpleCommand& c, const OptionSpec& spec, OnOption on_option,
                          OnOperand on_operand) {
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
      on_option, on_operand);
}

// The flag letters of an option word: a cluster's letters before the one that takes a value.
std::string_view flag_letters(const OptionWord& o) {
  if (o.is_long()) return {};
  const std::size_t end = o.letter == 0 ? o.word.size() : o.word.find(o.letter, 1);
  return o.word.substr(1, end - 1);
}

// The path operands of one simple command other than find and cd; `operands_only` (when given)

// A find -printf format with the %Y directive (the type of what a link points to).
bool has_link_type_directive(std::string_view format) {
  for (std::size_t i = format.find('%'); i != std::string_view::npos; i = format.find('%', i + 1)) {
    std::size_t j = i + 1;
    while (j < format.size() &&
           std::string_view("-+ #0123456789.").find(format[j]) != std::string_view::npos) {
      ++j;
    }
    if (j < format.size() && format[j] == 'Y') return true;
  }
  return false;
}

// Options with which a command follows symbolic links while it walks a directory tree (or, for
// find, while it tests what it walks). They are refused whatever the tree holds: whether a walk

}  // namespace

// ---- the sed look ----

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

// receives the operands alone, without the files that options name.
void path_operands(const SimpleCommand& c, std::vector<std::string_view>& out,
                   std::vector<std::string_view>* operands_only) {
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
  read_command_options(
      c, spec,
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
  for (std::size_t k = skip; k < operands.size(); ++k) {
    out.push_back(operands[k]);
    if (operands_only) operands_only->push_back(operands[k]);
  }
}

// The starting points of find and the files its tests compare with; `start_points` (when given)
// receives the starting points alone.
void find_path_operands(const SimpleCommand& c, std::vector<std::string_view>& out,
                        std::vector<std::string_view>* start_points) {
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
    if (start_points) start_points->push_back(a);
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

// ---- links followed while walking, and names read from files ----

// Links named on the command line are paths like any other and are checked as such.
bool follows_links_while_walking(const SimpleCommand& c) {
  if (c.word == "find") {
    for (std::size_t k = 0; k < c.args.size(); ++k) {
      const std::string_view a = c.args[k];
      if (a == "-L" || a == "-follow" || a == "-xtype") return true;
      if (a == "-printf" && k + 1 < c.args.size() && has_link_type_directive(c.args[k + 1]))
        return true;
    }
    return false;
  }
  // The letter and the long name that follow links, per command.
  char letter = 0;
  std::string_view long_name;
  if (c.word == "grep" || c.word == "egrep" || c.word == "fgrep") {
    letter = 'R';
    long_name = "dereference-recursive";
  } else if (c.word == "ls" || c.word == "dir" || c.word == "du") {
    letter = 'L';
    long_name = "dereference";
  } else if (c.word == "tree") {
    letter = 'l';
  } else {
    return false;
  }
  bool follows = false;
  read_command_options(
      c, option_spec(c.word),
      [&](const OptionWord& o) {
        if (o.is_long()) {
          follows = follows || (!long_name.empty() && may_name(long_name, o.long_name));
        } else {
          follows = follows || flag_letters(o).find(letter) != std::string_view::npos;
        }
      },
      [](std::string_view) {});
  return follows;
}

// Whether the command walks the directory trees of its operands (of "." when it names none):
// find, du and tree always; ls and dir with -R; grep with -r, -R or the directories action
// "recurse" (which grep takes by any prefix).
bool walks_tree(const SimpleCommand& c) {
  if (c.word == "find" || c.word == "du" || c.word == "tree") return true;
  const bool is_grep = c.word == "grep" || c.word == "egrep" || c.word == "fgrep";
  if (!is_grep && c.word != "ls" && c.word != "dir") return false;
  auto recurse = [](const std::optional<std::string_view>& action) {
    return action && !action->empty() && starts("recurse", *action);
  };
  bool walks = false;
  read_command_options(
      c, option_spec(c.word),
      [&](const OptionWord& o) {
        if (o.is_long()) {
          walks = walks || may_name("recursive", o.long_name) ||
                  (is_grep && (may_name("dereference-recursive", o.long_name) ||
                               (may_name("directories", o.long_name) && recurse(o.value))));
        } else {
          walks = walks || flag_letters(o).find_first_of(is_grep ? "rR" : "R") != o.word.npos ||
                  (is_grep && o.letter == 'd' && recurse(o.value));
        }
      },
      [](std::string_view) {});
  return walks;
}

// Options that take the names of the files to open from a file or from the input, where no
// check sees them.
bool reads_names_from_a_file(const SimpleCommand& c) {
  if (c.word == "find") {
    return std::find(c.args.begin(), c.args.end(), "-files0-from") != c.args.end();
  }
  const bool files0 = c.word == "wc" || c.word == "du" || c.word == "sort";
  if (!files0 && c.word != "file") return false;
  bool reads = false;
  read_command_options(
      c, option_spec(c.word),
      [&](const OptionWord& o) {
        if (o.is_long()) {
          reads = reads || may_name(files0 ? "files0-from" : "files-from", o.long_name);
        } else {
          reads = reads || (!files0 && o.letter == 'f');
        }
      },
      [](std::string_view) {});
  return reads;
}

bool opens_files(std::string_view command) {
  return option_spec(command).reads_files;
}

}  // namespace velkor::ai::tools::tool_support::policy_parts
