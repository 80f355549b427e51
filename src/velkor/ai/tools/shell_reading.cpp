// The reading of a command and the text to run. The policy reads the command as a POSIX shell
// (dash) reads it (text::command_words: comments, backslashes in and out of double quotes, line
// continuations) and judges those words; the text it hands the shell is built from the same
// reading: each word after quote removal, a leading tilde prefix "~" or "~/" replaced by HOME and
// each wildcard by the names the path rules expanded it into (in their order; a wildcard that
// matched nothing stays itself), written in single quotes and joined by the separators read
// ('|', '||', '&&', '&', ';'). The shell then expands nothing, so its dialect, locale and options
// cannot make it run other words than those checked. A word that cannot be written so is refused:
// a '~' before a user name, a wildcard never expanded or one whose names differ between the
// places a cd may leave the shell in (a cd that may fail: "cd sub ; ls *").

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velkor/ai/tools/shell_policy_parts.hpp"

namespace velkor::ai::tools::tool_support::policy_parts {

bool syntax_is_plain(std::string_view s) {
  const std::size_t n = s.size();
  // One pass: the run of unquoted ';', '&' and '|' being read must be a separator word with an
  // unquoted blank, or an end of the text, on each side.
  std::size_t run = n;      // where the open run starts; n when none is open
  bool after_blank = true;  // the byte before is an unquoted blank, or there is none
  auto is_op = [](char c) { return c == ';' || c == '&' || c == '|'; };
  // Takes byte i as unquoted and unescaped (`plain`) or not; false when it ends a run badly.
  auto note = [&](std::size_t i, bool plain) {
    const char c = s[i];
    if (plain && is_op(c)) {
      if (run == n) {
        if (!after_blank) return false;
        run = i;
      }
    } else if (run != n) {
      if (!plain || !is_blank(c) || !is_separator(s.substr(run, i - run))) return false;
      run = n;
    }
    after_blank = plain && is_blank(c);
    return true;
  };
  auto is_control_at = [&](std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // C1 controls (U+0080-U+009F) are encoded C2 80 .. C2 9F.
    return (c < 0x20 && c != '\t') || c == 0x7f ||
           (c == 0xc2 && i + 1 < n && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(s[i + 1]) <= 0x9f);
  };
  enum { OUT, SINGLE, DOUBLE } state = OUT;
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (state != SINGLE && c == '\\' && i + 1 < n && s[i + 1] == '\n') {
      // A line continuation: the shell removes both, so the text reads on as if they were not.
      ++i;
      continue;
    }
    if (is_control_at(i)) return false;
    if (state == OUT && c == '#' && after_blank && run == n) {
      // A comment, to the end of the line: the shell skips it, but a line after it would be
      // another command, and what the tools show of it must still be printable.
      for (std::size_t j = i; j < n; ++j) {
        if (is_control_at(j)) return false;
      }
      return true;
    }
    bool plain = false;
    if (state == SINGLE) {
      if (c == '\'') state = OUT;
    } else if (c == '`') {
      return false;
    } else if (c == '\\') {
      // Outside quotes it makes any next character literal; inside double quotes only these.
      if (i + 1 < n) {
        const char next = s[i + 1];
        if (state == OUT || next == '$' || next == '`' || next == '"' || next == '\\') {
          if (is_control_at(i + 1) || !note(i, false)) return false;
          ++i;
        }
      }
    } else if (c == '$') {
      const bool at_end = i + 1 == n;
      const bool harmless = at_end || is_blank(s[i + 1]) || (state == DOUBLE && s[i + 1] == '"');
      if (!harmless) return false;
    } else if (state == DOUBLE) {
      if (c == '"') state = OUT;
    } else if (c == '\'') {
      state = SINGLE;
    } else if (c == '"') {
      state = DOUBLE;
    } else if (c == '<' || c == '(' || c == ')') {
      return false;
    } else {
      plain = true;
    }
    if (!note(i, plain)) return false;
  }
  return run == n || is_separator(s.substr(run));
}

namespace {

// Whether word `i` is a separator as the shell reads it: no character of it quoted or escaped.
bool reads_as_separator(const text::ShellWordViews& split, std::size_t i) {
  if (!is_separator(split.words[i])) return false;
  for (std::size_t k = 0; k < split.words[i].size(); ++k) {
    if (split.is_literal(i, k)) return false;
  }
  return true;
}

// `word` in single quotes, a quote inside as '\''.
std::string quoted_word(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace

bool has_quoted_separator(const text::ShellWordViews& split) {
  for (std::size_t i = 0; i < split.words.size(); ++i) {
    if (is_separator(split.words[i]) && !reads_as_separator(split, i)) return true;
  }
  return false;
}

bool ends_incomplete(const Words& words) {
  return !words.empty() && (words.back() == "|" || words.back() == "||" || words.back() == "&&");
}

std::vector<SimpleCommand> simple_commands(const Words& words,
                                           const std::vector<bool>& is_command_word) {
  std::vector<SimpleCommand> out;
  out.reserve(
      static_cast<std::size_t>(std::count(is_command_word.begin(), is_command_word.end(), true)));
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!is_command_word[i]) continue;
    std::size_t j = i + 1;
    while (j < words.size() && !is_separator(words[j])) ++j;
    out.push_back({words[i], Args(words).subspan(i + 1, j - i - 1), i,
                   i > 0 ? words[i - 1] : std::string_view(),
                   j < words.size() ? words[j] : std::string_view()});
  }
  return out;
}

std::vector<bool> command_word_marks(const Words& words) {
  std::vector<bool> is_command_word(words.size(), false);
  is_command_word[0] = true;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (is_separator(words[i])) is_command_word[i + 1] = true;
  }
  return is_command_word;
}

namespace {

// A word that runs: a separator read as one, or a word the program gets as it is.
struct RunWord {
  std::string text;
  bool separator = false;
};

// The words of `split` from word `from` on, as they run (text_to_run); nullopt when a word cannot
// be expanded.
std::optional<std::vector<RunWord>> words_to_run(const text::ShellWordViews& split,
                                                 const PathCheck& check, std::size_t from) {
  if (check.names_differ()) return std::nullopt;
  const Words& words = split.words;
  std::vector<RunWord> out;
  out.reserve(words.size() - std::min(from, words.size()));
  for (std::size_t i = from; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (split.tilde[i]) {
      // Only the own home folder is known exactly: "~user" would need the user database.
      const char* home = std::getenv("HOME");
      const bool plain = w.size() == 1 || w[1] == '/';
      if (!plain || home == nullptr || *home == '\0' || split.unquoted_glob[i]) return std::nullopt;
      out.push_back({std::string(home) + std::string(w.substr(1)), false});
    } else if (split.unquoted_glob[i]) {
      const std::vector<std::string>* names = check.names_of(i);
      if (names == nullptr) return std::nullopt;
      if (names->empty()) out.push_back({std::string(w), false});
      for (const auto& name : *names) out.push_back({name, false});
    } else {
      // A separator word with a quoted character is refused before; were one left, it would run
      // as a word.
      out.push_back({std::string(w), reads_as_separator(split, i)});
    }
  }
  return out;
}

// The text to run of `words`: separators as they are, every other word in single quotes.
std::string written_text(const std::vector<RunWord>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w.separator ? w.text : quoted_word(w.text);
  }
  return out;
}

}  // namespace

std::optional<std::string> text_to_run(const text::ShellWordViews& split, const PathCheck& check,
                                       std::size_t from) {
  const auto words = words_to_run(split, check, from);
  if (!words) return std::nullopt;
  return written_text(*words);
}

}  // namespace velkor::ai::tools::tool_support::policy_parts

namespace velkor::ai::tools::tool_support {

std::string stripped_command(std::string_view command) {
  return platform::text::strip(command, " \t\n");
}

}  // namespace velkor::ai::tools::tool_support
