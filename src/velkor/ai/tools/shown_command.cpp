#include "velkor/ai/tools/shown_command.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <vector>

#include "platform/text/text.hpp"
#include "platform/tui/text.hpp"
#include "velkor/core/app.hpp"

namespace velkor::ai::tools::shown_command {

namespace text = platform::text;

namespace {

utf8proc_category_t category(char32_t cp) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp));
}

bool is_mark(char32_t cp) {
  const auto c = category(cp);
  return c == UTF8PROC_CATEGORY_MN || c == UTF8PROC_CATEGORY_MC || c == UTF8PROC_CATEGORY_ME;
}

// A character that a terminal draws as a blank, as nothing, or across the cells of its
// neighbours, so that what the user reads is not what runs.
bool drawn_misleadingly(char32_t cp) {
  if (cp > 0x10FFFF) return false;
  switch (cp) {
    case 0x2800:  // the blank braille pattern
    case 0xFDFA:  // ligatures of whole phrases, far wider than their cell
    case 0xFDFB:
    case 0xFDFD:
    case 0x1242B:  // a cuneiform sign as wide as several characters
      return true;
    default:
      break;
  }
  const auto c = category(cp);
  if (c == UTF8PROC_CATEGORY_ME) return true;  // drawn around the character before it
  return c != UTF8PROC_CATEGORY_MN && c != UTF8PROC_CATEGORY_MC &&
         utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp)) == 0;
}

// Each character of a text as it is shown, with the number of characters that takes.
struct Piece {
  std::string text;
  std::size_t length = 1;
};

// A '<' that begins "U+" in the text itself: shown by its code point, so that every "<U+" of a
// shown form begins the code point of a character, never the model's own letters.
bool opens_a_code_point(const std::u32string& cps, std::size_t i) {
  return cps[i] == U'<' && i + 2 < cps.size() && cps[i + 1] == U'U' && cps[i + 2] == U'+';
}

std::vector<Piece> pieces_of(const std::u32string& cps) {
  // More than two marks on one character stack into a blot that can hide what it covers: each
  // mark of such a run is shown by its code point.
  std::vector<bool> stacked(cps.size(), false);
  for (std::size_t i = 0; i < cps.size();) {
    std::size_t end = i;
    while (end < cps.size() && is_mark(cps[end])) ++end;
    if (end - i > 2)
      std::fill(stacked.begin() + static_cast<long>(i), stacked.begin() + static_cast<long>(end),
                true);
    i = end == i ? i + 1 : end;
  }
  std::vector<Piece> out;
  out.reserve(cps.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t cp = cps[i];
    Piece piece;
    if (stacked[i] || text::shown_by_code_point(cp) || drawn_misleadingly(cp) ||
        opens_a_code_point(cps, i)) {
      static constexpr char HEX[] = "0123456789ABCDEF";
      std::string digits;
      for (char32_t v = cp; v != 0 || digits.size() < 4; v >>= 4)
        digits.insert(digits.begin(), HEX[v & 0xF]);
      piece.text = "<U+" + digits + ">";
      piece.length = piece.text.size();
    } else {
      text::append_utf8(piece.text, cp);
    }
    out.push_back(std::move(piece));
  }
  return out;
}

std::string count_text(std::size_t n) {
  return text::format_fixed(static_cast<double>(n), 0, true);
}

std::size_t shown_length(std::string_view text) {
  std::size_t length = 0;
  for (const Piece& piece : pieces_of(text::decode_utf8(text))) length += piece.length;
  return length;
}

std::string counted(std::size_t n, std::string_view one) {
  return count_text(n) + " " + std::string(one) + (n == 1 ? "" : "s");
}

}  // namespace

std::string shown_form(std::string_view command) {
  std::string out;
  for (const Piece& piece : pieces_of(text::decode_utf8(command))) out += piece.text;
  return out;
}

Shown shown(std::string_view text, std::size_t limit, std::size_t head, std::size_t tail) {
  Shown out;
  const std::vector<Piece> pieces = pieces_of(text::decode_utf8(text));
  out.length = pieces.size();
  for (const Piece& piece : pieces) out.shown_length += piece.length;
  auto whole = [&] {
    for (const Piece& piece : pieces) out.head += piece.text;
  };
  if (out.shown_length <= limit) {
    whole();
    return out;
  }
  std::size_t first = 0, room = head;
  for (; first < pieces.size() && pieces[first].length <= room; ++first) {
    out.head += pieces[first].text;
    room -= pieces[first].length;
  }
  std::size_t last = pieces.size();
  room = tail;
  for (; last > first && pieces[last - 1].length <= room; --last) room -= pieces[last - 1].length;
  if (last == first) {  // the two ends hold it all
    out.head.clear();
    whole();
    return out;
  }
  for (std::size_t i = last; i < pieces.size(); ++i) out.tail += pieces[i].text;
  out.left_out = last - first;
  for (std::size_t i = first; i < last; ++i) out.shown_left_out += pieces[i].length;
  return out;
}

Shape shape_of(std::string_view s) {
  Shape out;
  // What is being read: the command text itself, a "$(...)" or `...` inside it, or a "..." text.
  enum class Kind { TOP, PAREN_SUBSTITUTION, BACKTICK, DOUBLE_QUOTE };
  struct Frame {
    Kind kind;
    bool in_command = false;  // the command being read there has a word
    std::size_t parens = 0;   // the "(" of subshells open in it
  };
  std::vector<Frame> frames{{Kind::TOP}};
  const std::size_t n = s.size();
  auto next = [&](std::size_t i) { return i + 1 < n ? s[i + 1] : '\0'; };
  auto word = [&] {
    Frame& f = frames.back();
    if (!f.in_command) ++out.commands;
    f.in_command = true;
  };
  auto at_word_start = [&](std::size_t i) {
    return i == 0 || std::string_view(" \t\n;&|()<>").find(s[i - 1]) != std::string_view::npos;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[i];
    Frame& f = frames.back();
    if (f.kind == Kind::DOUBLE_QUOTE) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        frames.pop_back();
      } else if (c == '`') {
        frames.push_back({Kind::BACKTICK});
      } else if (c == '$' && next(i) == '(') {
        frames.push_back({Kind::PAREN_SUBSTITUTION});
        ++i;
      }
      continue;
    }
    switch (c) {
      case ' ':
      case '\t':
        break;
      case '\\':
        if (next(i) != '\n') word();
        ++i;
        break;
      case '\'': {
        word();
        ++out.quotes;
        const std::size_t end = s.find('\'', i + 1);
        i = end == std::string_view::npos ? n : end;
        break;
      }
      case '"':
        word();
        ++out.quotes;
        frames.push_back({Kind::DOUBLE_QUOTE});
        break;
      case '`':
        if (f.kind == Kind::BACKTICK) {
          frames.pop_back();
        } else {
          word();
          frames.push_back({Kind::BACKTICK});
        }
        break;
      case '$':
        word();
        if (next(i) == '(') {
          frames.push_back({Kind::PAREN_SUBSTITUTION});
          ++i;
        } else if (next(i) == '\'') {
          ++out.quotes;
          for (i += 2; i < n && s[i] != '\''; ++i)
            if (s[i] == '\\') ++i;
        }
        break;
      case '(':
        ++f.parens;
        f.in_command = false;
        break;
      case ')':
        if (f.parens > 0)
          --f.parens;
        else if (f.kind == Kind::PAREN_SUBSTITUTION)
          frames.pop_back();
        break;
      case '{':
      case '}':
        // A group's braces stand alone; in a word they are part of it.
        if (at_word_start(i) && std::string_view(" \t\n;").find(next(i)) != std::string_view::npos)
          f.in_command = c == '}' && f.in_command;
        else
          word();
        break;
      case '\n':
        if (f.in_command) ++out.separators;
        f.in_command = false;
        break;
      case ';':
      case '&':
      case '|':
        if (c == '&' && next(i) == '>') {  // &> and &>>
          ++out.redirections;
          ++i;
          if (next(i) == '>') ++i;
          break;
        }
        if (next(i) == c || (c == '|' && next(i) == '&')) ++i;
        ++out.separators;
        f.in_command = false;
        break;
      case '<':
      case '>':
        if (next(i) == '(') {  // a process substitution
          word();
          frames.push_back({Kind::PAREN_SUBSTITUTION});
          ++i;
          break;
        }
        ++out.redirections;
        while (std::string_view("<>&|-").find(next(i)) != std::string_view::npos && next(i) != '\0')
          ++i;
        break;
      case '#':
        if (at_word_start(i)) {
          const std::size_t end = s.find('\n', i);
          i = end == std::string_view::npos ? n : end - 1;
        } else {
          word();
        }
        break;
      default:
        word();
        break;
    }
  }
  return out;
}

platform::tui::StyledText styled(std::string_view shown, std::string_view style) {
  platform::tui::StyledText out(shown, style);
  const std::u32string& cps = out.code_points();
  static constexpr std::u32string_view OPEN = U"<U+";
  for (std::size_t at = cps.find(OPEN); at != std::u32string::npos; at = cps.find(OPEN, at)) {
    const std::size_t close = cps.find(U'>', at);
    const std::size_t end = close == std::u32string::npos ? cps.size() : close + 1;
    out.stylize(CODE_POINT_STYLE, at, end);
    at = end;
  }
  return out;
}

void print_shown(env::App& app, std::string_view shown, std::string_view style) {
  // Without a code point the plain print draws the same.
  if (shown.find("<U+") == std::string_view::npos)
    app.print(shown, style);
  else
    app.print(styled(shown, style));
}

bool print_command(env::App& app, std::string_view command, std::string_view whole_at) {
  const Shown s = shown(command, COMMAND_LIMIT, COMMAND_HEAD, COMMAND_TAIL);
  print_shown(app, "\n" + s.head, "blue");
  if (s.cut())
    app.print("\u2026 " + count_text(s.shown_left_out) + " of " + count_text(s.shown_length) +
                  " characters not shown; " + std::string(whole_at) + " \u2026",
              "yellow");
  // Shown on one line, the lines of a command would read as one command.
  if (s.cut() || command.find('\n') != std::string_view::npos) {
    const Shape shape = shape_of(command);
    app.print(std::string(s.cut() ? "The whole command" : "The command") + " holds " +
                  counted(shape.commands, "command") + ", " +
                  counted(shape.separators, "separator") + ", " + counted(shape.quotes, "quote") +
                  " and " + counted(shape.redirections, "redirection") + ".",
              "yellow");
  }
  if (s.cut()) print_shown(app, s.tail, "blue");
  return s.cut();
}

std::optional<std::string> too_long_to_ask(std::string_view command) {
  const std::size_t length = shown_length(command);
  if (length <= ASK_LIMIT) return std::nullopt;
  return "BLOCKED: The command shows as " + count_text(length) + " characters, more than the " +
         count_text(ASK_LIMIT) +
         " that the user is asked to read before allowing a command (a character that does not "
         "print shows as its code point, <U+XXXX>). It was not run. Send shorter commands, one "
         "step at a time.";
}

void print_too_long(env::App& app, std::string_view command) {
  app.print("A command of " + count_text(shown_length(command)) +
                " shown characters was refused without asking: the limit is " +
                count_text(ASK_LIMIT) + ".",
            "dim");
}

std::string shown_note(std::string_view note) {
  const Shown s = shown(note, NOTE_LIMIT, NOTE_HEAD, 0);
  if (!s.cut()) return s.head;
  return s.head + "\u2026 (" + count_text(s.length) + " characters)";
}

void print_answer(env::App& app, std::string_view answer) {
  app.print("\nYour answer: " + std::string(answer));
}

}  // namespace velkor::ai::tools::shown_command
