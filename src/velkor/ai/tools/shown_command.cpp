#include "velkor/ai/tools/shown_command.hpp"

#include <algorithm>
#include <vector>

#include "platform/text/text.hpp"
#include "velkor/core/app.hpp"

namespace velkor::ai::tools::shown_command {

namespace text = platform::text;

namespace {

std::string shown_char(char32_t cp) {
  std::string one;
  text::append_utf8(one, cp);
  return text::visible_controls(one);
}

std::string count_text(std::size_t n) {
  return text::format_fixed(static_cast<double>(n), 0, true);
}

}  // namespace

Shown shown(std::string_view text, std::size_t limit, std::size_t head, std::size_t tail) {
  Shown out;
  const std::u32string cps = text::decode_utf8(text);
  out.length = cps.size();
  const std::string whole = text::visible_controls(text);
  if (text::length(whole) <= limit) {
    out.head = whole;
    return out;
  }
  std::size_t first = 0, room = head;
  for (; first < cps.size(); ++first) {
    const std::string piece = shown_char(cps[first]);
    const std::size_t n = text::length(piece);
    if (n > room) break;
    out.head += piece;
    room -= n;
  }
  std::vector<std::string> ends;
  std::size_t last = cps.size();
  room = tail;
  for (; last > first; --last) {
    std::string piece = shown_char(cps[last - 1]);
    const std::size_t n = text::length(piece);
    if (n > room) break;
    ends.push_back(std::move(piece));
    room -= n;
  }
  if (last == first) {  // the two ends hold it all
    out.head = whole;
    return out;
  }
  std::reverse(ends.begin(), ends.end());
  for (const std::string& piece : ends) out.tail += piece;
  out.left_out = last - first;
  return out;
}

bool print_command(env::App& app, std::string_view command, std::string_view whole_at) {
  const Shown s = shown(command, COMMAND_LIMIT, COMMAND_HEAD, COMMAND_TAIL);
  app.print("\n" + s.head, "blue");
  if (!s.cut()) return false;
  app.print("\u2026 " + count_text(s.left_out) + " of its " + count_text(s.length) +
                " characters not shown; " + std::string(whole_at) + " \u2026",
            "yellow");
  app.print(s.tail, "blue");
  return true;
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
