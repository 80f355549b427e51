#pragma once
// A command as a question about running it shows it: on lines of its own, every character that
// does not print shown by its code point, and a long one by its two ends. The open_shell tool and
// the goal's consent to the project's commands both ask that way; it lives with the tools, the
// lower of the two layers.

#include <cstddef>
#include <string>
#include <string_view>

namespace velkor::env {
class App;
}

namespace velkor::ai::tools::shown_command {

// A command whose shown form (visible_controls) is longer than COMMAND_LIMIT characters is shown
// by its first COMMAND_HEAD and its last COMMAND_TAIL characters: a few rows of a terminal, so
// the question's first line and its answer line stay on the screen with it (on 120 columns and 40
// rows, wide characters included).
inline constexpr std::size_t COMMAND_LIMIT = 600;
inline constexpr std::size_t COMMAND_HEAD = 400;
inline constexpr std::size_t COMMAND_TAIL = 120;

// A note beside a command (open_shell's reason, which the model writes) longer than NOTE_LIMIT
// shown characters is shown by its first NOTE_HEAD.
inline constexpr std::size_t NOTE_LIMIT = 300;
inline constexpr std::size_t NOTE_HEAD = 240;

// What is shown of a text: its beginning and end in their shown form, and how much of it is not.
struct Shown {
  std::string head;          // the whole shown form when nothing is left out
  std::string tail;          // empty when nothing is left out
  std::size_t length = 0;    // the text's characters (code points)
  std::size_t left_out = 0;  // the text's characters between head and tail
  bool cut() const { return left_out > 0; }
};

// `text` in its shown form, whole when that has at most `limit` characters; otherwise as many of
// its first characters as fit in `head` shown characters and of its last as fit in `tail` (a
// code point's "<U+XXXX>" is never split). `head` + `tail` must be below `limit`.
Shown shown(std::string_view text, std::size_t limit, std::size_t head, std::size_t tail);

// Prints `command` after a blank line, in blue, on lines of its own: whole, or its head, a yellow
// line "… 5,480 of its 6,000 characters not shown; <whole_at> …" and its tail. `whole_at` says
// where the whole command can be read. Returns whether the command was cut.
bool print_command(env::App& app, std::string_view command, std::string_view whole_at);

// `note` in its shown form, whole up to NOTE_LIMIT characters, else its first NOTE_HEAD and
// "… (<length> characters)".
std::string shown_note(std::string_view note);

// Echoes the answer given to a question: "\nYour answer: <answer>".
void print_answer(env::App& app, std::string_view answer);

}  // namespace velkor::ai::tools::shown_command
