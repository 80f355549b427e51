// Shell words as Python's shlex module does them (POSIX mode, whitespace_split, no comments), and
// as a POSIX shell reads the words of a command that holds no expansion or operator but blanks.

#include <algorithm>
#include <type_traits>

#include "platform/text/text.hpp"

namespace velkor::platform::text {

namespace {

// Whose reading: Python's shlex, or the shell's own (dash's, for the words it reads literally).
enum class Reader { SHLEX, SHELL };

template <Reader R>
bool shell_space(char c) {
  if constexpr (R == Reader::SHELL) return c == ' ' || c == '\t' || c == '\n';
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool shell_safe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

// Where the words of split() go: a list of strings, of ShellWord records, or views into one
// buffer. Each takes the current word's characters one by one and ends a word at `finish`.
struct StringWords {
  std::vector<std::string> words;
  std::string token;
  void push(char c, bool) { token.push_back(c); }
  bool empty() const { return token.empty(); }
  void finish(bool, bool, bool) {
    words.push_back(std::move(token));
    token.clear();
  }
};

struct MarkedWords {
  std::vector<ShellWord> words;
  std::string token;
  void push(char c, bool) { token.push_back(c); }
  bool empty() const { return token.empty(); }
  void finish(bool glob, bool brace, bool) {
    words.push_back(ShellWord{std::move(token), glob, brace});
    token.clear();
  }
};

struct ViewWords {
  ShellWordViews out;
  std::size_t start = 0;
  std::size_t end = 0;
  // A word never has more characters than the text it was read from, so the buffer is the
  // text's size and the views never move.
  explicit ViewWords(std::size_t size) {
    out.chars = std::make_unique<char[]>(size + 1);
    out.literal.resize(size + 1);
  }
  void push(char c, bool literal) {
    out.literal[end] = literal;
    out.chars[end++] = c;
  }
  bool empty() const { return end == start; }
  void finish(bool glob, bool brace, bool tilde) {
    out.words.emplace_back(out.chars.get() + start, end - start);
    out.unquoted_glob.push_back(glob);
    out.unquoted_brace.push_back(brace);
    out.tilde.push_back(tilde);
    start = end;
  }
};

// Where nothing is kept: only the text's ending is wanted.
struct NoWords {
  bool any = false;
  void push(char, bool) { any = true; }
  bool empty() const { return !any; }
  void finish(bool, bool, bool) { any = false; }
};

// How a text ends for the shell: complete, inside a quote, or after a backslash (outside a quote,
// or inside double quotes: a quote still open as well).
enum class Ending { COMPLETE, OPEN_QUOTE, TRAILING_ESCAPE, ESCAPE_IN_QUOTE };

// shlex's errors for an incomplete text.
void require_complete(Ending ending) {
  if (ending == Ending::OPEN_QUOTE) throw runtime::ValueError("No closing quotation");
  if (ending != Ending::COMPLETE) throw runtime::ValueError("No escaped character");
}

// The states of shlex.read_token: between words, in a word, in a quote, after a backslash; the
// shell's reading adds a comment. Where the shell's reading differs: only space, tab and newline
// are blanks; an unquoted '#' that begins a word begins a comment to the end of the line; a
// backslash-newline outside single quotes is removed; inside double quotes a backslash is
// removed before '$', '`', '"', '\' and a newline (shlex: '"' and '\' only). `line_break` is set
// when a newline stood outside quotes.
template <Reader R, typename Sink>
Ending split(std::string_view s, Sink& sink, bool* line_break = nullptr) {
  constexpr bool shell = R == Reader::SHELL;
  enum class State { SPACE, WORD, SINGLE, DOUBLE, ESCAPE, COMMENT };
  bool quoted = false;
  State state = State::SPACE;
  State escaped_from = State::WORD;
  bool glob = false;
  bool brace = false;
  // A word that begins with an unquoted '~': 1 while its tilde prefix (up to an unquoted '/') is
  // read, 2 once it ended; 0 when there is none or a quote stood in it (the shell then keeps it).
  int tilde = 0;
  auto finish = [&] {
    if (quoted || !sink.empty()) sink.finish(glob, brace, tilde != 0);
    quoted = false;
    glob = false;
    brace = false;
    tilde = 0;
  };
  auto quote_met = [&] {
    quoted = true;
    if (tilde == 1) tilde = 0;
  };
  for (char c : s) {
    switch (state) {
      case State::SPACE:
      case State::WORD:
        if (shell_space<R>(c)) {
          if (state == State::WORD) finish();
          if (shell && c == '\n' && line_break) *line_break = true;
          state = State::SPACE;
        } else if (shell && c == '#' && state == State::SPACE) {
          state = State::COMMENT;
        } else if (c == '\'') {
          quote_met();
          state = State::SINGLE;
        } else if (c == '"') {
          quote_met();
          state = State::DOUBLE;
        } else if (c == '\\') {
          // The shell's line continuation leaves the reader where it was, between words or not.
          escaped_from = shell ? state : State::WORD;
          state = State::ESCAPE;
        } else {
          if (shell && c == '~' && state == State::SPACE) tilde = 1;
          if (c == '/' && tilde == 1) tilde = 2;
          glob = glob || c == '*' || c == '?' || c == '[';
          brace = brace || c == '{' || c == '}';
          sink.push(c, false);
          state = State::WORD;
        }
        break;
      case State::SINGLE:
        quoted = true;
        if (c == '\'')
          state = State::WORD;
        else
          sink.push(c, true);
        break;
      case State::DOUBLE:
        quoted = true;
        if (c == '"') {
          state = State::WORD;
        } else if (c == '\\') {
          escaped_from = State::DOUBLE;
          state = State::ESCAPE;
        } else {
          sink.push(c, true);
        }
        break;
      case State::ESCAPE:
        if (shell && c == '\n') {
          state = escaped_from;
          break;
        }
        // Inside double quotes a backslash escapes only some characters; before others it stays.
        if (escaped_from == State::DOUBLE) {
          const bool escapes = c == '"' || c == '\\' || (shell && (c == '$' || c == '`'));
          if (!escapes) sink.push('\\', true);
        } else {
          quote_met();
        }
        sink.push(c, true);
        state = escaped_from == State::DOUBLE ? State::DOUBLE : State::WORD;
        break;
      case State::COMMENT:
        if (c == '\n') {
          if (line_break) *line_break = true;
          state = State::SPACE;
        }
        break;
    }
  }
  if (state == State::SINGLE || state == State::DOUBLE) return Ending::OPEN_QUOTE;
  if (state == State::ESCAPE)
    return escaped_from == State::DOUBLE ? Ending::ESCAPE_IN_QUOTE : Ending::TRAILING_ESCAPE;
  if (state == State::WORD) finish();
  return Ending::COMPLETE;
}

// Words are mostly space-separated: one reserve instead of a chain of moves on long inputs.
std::size_t likely_words(std::string_view s) {
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), ' ')) + 1;
}

}  // namespace

std::vector<std::string> shell_split(std::string_view s) {
  StringWords sink;
  sink.words.reserve(likely_words(s));
  require_complete(split<Reader::SHLEX>(s, sink));
  return std::move(sink.words);
}

std::vector<ShellWord> shell_split_words(std::string_view s) {
  MarkedWords sink;
  sink.words.reserve(likely_words(s));
  require_complete(split<Reader::SHLEX>(s, sink));
  return std::move(sink.words);
}

namespace {

template <Reader R>
ShellWordViews split_views(std::string_view s) {
  ViewWords sink(s.size());
  const std::size_t n = likely_words(s);
  sink.out.words.reserve(n);
  sink.out.unquoted_glob.reserve(n);
  sink.out.unquoted_brace.reserve(n);
  sink.out.tilde.reserve(n);
  require_complete(split<R>(s, sink, &sink.out.line_break));
  return std::move(sink.out);
}

}  // namespace

ShellWordViews shell_split_views(std::string_view s) {
  return split_views<Reader::SHLEX>(s);
}

ShellWordViews command_words(std::string_view s) {
  return split_views<Reader::SHELL>(s);
}

bool has_unclosed_quote(std::string_view s) {
  NoWords sink;
  const Ending ending = split<Reader::SHLEX>(s, sink);
  return ending == Ending::OPEN_QUOTE || ending == Ending::ESCAPE_IN_QUOTE;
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
