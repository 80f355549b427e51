// The reading of a command and the text to run. The policy splits the command as a POSIX shell
// splits it and judges those words; the text it hands the shell is built from the same reading:
// each word after quote removal, a leading "~" or "~/" replaced by HOME and each wildcard by the
// names the path rules expanded it into (in their order; a wildcard that matched nothing stays
// itself), written in single quotes and joined by the separators read ('|', '||', '&&', '&',
// ';'). The shell then expands nothing, so its dialect, locale and options cannot make it run
// other words than those checked. A word that cannot be written so is refused: a separator that
// was quoted, a '~' before a user name, a wildcard never expanded or one whose names differ
// between the places a cd may leave the shell in (a cd that may fail: "cd sub ; ls *").

#include <cstdlib>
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
    if (is_control_at(i)) return false;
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
          // An escaped line break is a line continuation to the shell, so the words it runs are
          // not the words read here.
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

std::optional<std::string> text_to_run(const text::ShellWordViews& split, const PathCheck& check,
                                       std::size_t from, TextFault& fault) {
  fault = TextFault::NONE;
  if (check.names_differ()) {
    fault = TextFault::CANNOT_EXPAND;
    return std::nullopt;
  }
  const Words& words = split.words;
  std::string out;
  auto add = [&](std::string_view piece) {
    if (!out.empty()) out += ' ';
    out += piece;
  };
  for (std::size_t i = from; i < words.size(); ++i) {
    const std::string_view w = words[i];
    const bool tilde = !w.empty() && w[0] == '~' && !split.is_literal(i, 0);
    if (is_separator(w)) {
      for (std::size_t k = 0; k < w.size(); ++k) {
        if (split.is_literal(i, k)) {
          fault = TextFault::QUOTED_SEPARATOR;
          return std::nullopt;
        }
      }
      add(w);
    } else if (tilde) {
      // Only the own home folder is known exactly: "~user" would need the user database.
      const char* home = std::getenv("HOME");
      const bool plain = w.size() == 1 || w[1] == '/';
      if (!plain || home == nullptr || *home == '\0' || split.unquoted_glob[i]) {
        fault = TextFault::CANNOT_EXPAND;
        return std::nullopt;
      }
      add(quoted_word(std::string(home) + std::string(w.substr(1))));
    } else if (split.unquoted_glob[i]) {
      const std::vector<std::string>* names = check.names_of(i);
      if (names == nullptr) {
        fault = TextFault::CANNOT_EXPAND;
        return std::nullopt;
      }
      if (names->empty()) add(quoted_word(w));
      for (const auto& name : *names) add(quoted_word(name));
    } else {
      add(quoted_word(w));
    }
  }
  return out;
}

}  // namespace velkor::ai::tools::tool_support::policy_parts
