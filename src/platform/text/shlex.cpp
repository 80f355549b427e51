// Shell words as Python's shlex module does them (POSIX mode, whitespace_split, no comments).

#include <algorithm>
#include <type_traits>

#include "platform/text/text.hpp"

namespace velkor::platform::text {

namespace {

bool shell_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool shell_safe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

// The states of shlex.read_token: between words, in a word, in a quote, after a backslash.
// `Word` is std::string, or ShellWord to note the characters a shell would still expand.
template <typename Word>
std::vector<Word> split(std::string_view s) {
  constexpr bool MARK = std::is_same_v<Word, ShellWord>;
  enum class State { SPACE, WORD, SINGLE, DOUBLE, ESCAPE };
  std::vector<Word> words;
  // Words are mostly space-separated: one reserve instead of a chain of moves on long inputs.
  words.reserve(static_cast<std::size_t>(std::count(s.begin(), s.end(), ' ')) + 1);
  std::string token;
  bool quoted = false;
  State state = State::SPACE;
  State escaped_from = State::WORD;
  bool glob = false;
  bool brace = false;
  auto finish = [&] {
    if (quoted || !token.empty()) {
      if constexpr (MARK) {
        words.push_back(ShellWord{std::move(token), glob, brace});
      } else {
        words.push_back(std::move(token));
      }
    }
    token.clear();
    quoted = false;
    glob = false;
    brace = false;
  };
  for (char c : s) {
    switch (state) {
      case State::SPACE:
      case State::WORD:
        if (shell_space(c)) {
          if (state == State::WORD) finish();
          state = State::SPACE;
        } else if (c == '\'') {
          state = State::SINGLE;
        } else if (c == '"') {
          state = State::DOUBLE;
        } else if (c == '\\') {
          escaped_from = State::WORD;
          state = State::ESCAPE;
        } else {
          if constexpr (MARK) {
            glob = glob || c == '*' || c == '?' || c == '[';
            brace = brace || c == '{' || c == '}';
          }
          token.push_back(c);
          state = State::WORD;
        }
        break;
      case State::SINGLE:
        quoted = true;
        if (c == '\'')
          state = State::WORD;
        else
          token.push_back(c);
        break;
      case State::DOUBLE:
        quoted = true;
        if (c == '"') {
          state = State::WORD;
        } else if (c == '\\') {
          escaped_from = State::DOUBLE;
          state = State::ESCAPE;
        } else {
          token.push_back(c);
        }
        break;
      case State::ESCAPE:
        // Inside double quotes a backslash escapes only '"' and '\'; elsewhere it stays.
        if (escaped_from == State::DOUBLE && c != '"' && c != '\\') token.push_back('\\');
        token.push_back(c);
        state = escaped_from;
        break;
    }
  }
  if (state == State::SINGLE || state == State::DOUBLE)
    throw runtime::ValueError("No closing quotation");
  if (state == State::ESCAPE) throw runtime::ValueError("No escaped character");
  if (state == State::WORD) finish();
  return words;
}

}  // namespace

std::vector<std::string> shell_split(std::string_view s) {
  return split<std::string>(s);
}

std::vector<ShellWord> shell_split_words(std::string_view s) {
  return split<ShellWord>(s);
}

std::string shell_quote(std::string_view s) {
  if (s.empty()) return "''";
  bool safe = true;
  for (char c : s) safe = safe && shell_safe(c);
  if (safe) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\"'\"'";
    else
      out.push_back(c);
  }
  out += "'";
  return out;
}

std::string shell_join(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out.push_back(' ');
    out += shell_quote(words[i]);
  }
  return out;
}

}  // namespace velkor::platform::text
