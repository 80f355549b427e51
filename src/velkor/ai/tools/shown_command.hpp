#pragma once
// A command as a question about running it shows it: on lines of its own, every character that
// does not print or is drawn as a blank shown by its code point (in reverse video, so that the
// command's own letters never pass for one), a long one by its two ends, and a long one or one of
// several lines with its shape (its commands, separators, quotes and redirections). The open_shell
// tool and the goal's consent to the project's commands both ask that way; it lives with the
// tools, the lower of the two layers.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::env {
class App;
}
namespace velkor::platform::tui {
class StyledText;
}

namespace velkor::ai::tools::shown_command {

// A command whose shown form (visible_controls) is longer than COMMAND_LIMIT characters is shown
// by its first COMMAND_HEAD and its last COMMAND_TAIL characters: a few rows of a terminal, so
// the question's first line and its answer line stay on the screen with it (on 120 columns and 40
// rows, wide characters included).
inline constexpr std::size_t COMMAND_LIMIT = 600;
inline constexpr std::size_t COMMAND_HEAD = 400;
inline constexpr std::size_t COMMAND_TAIL = 120;

// open_shell asks about a command only when its shown form has at most ASK_LIMIT characters, so
// that the whole of it (the S answer) fits on a screen or two (120 columns by 40 rows, or 80 by 24
// for one without wide characters); a longer one is refused before the question.
inline constexpr std::size_t ASK_LIMIT = 2000;

// A note beside a command (open_shell's reason, which the model writes) longer than NOTE_LIMIT
// shown characters is shown by its first NOTE_HEAD.
inline constexpr std::size_t NOTE_LIMIT = 300;
inline constexpr std::size_t NOTE_HEAD = 240;

// `text` as the questions show it: text::visible_controls' code points, and also "<U+XXXX>" for
// a character drawn as a blank or over its neighbours (U+2800, U+FDFD, an enclosing mark such as
// U+20DD, one of no width that is no combining mark), for each mark of a run of more than two
// on one character and for a '<' before "U+" ("<U+003C>U+200B>" is the eight characters
// "<U+200B>" themselves); each invalid byte sequence as U+FFFD. So every "<U+" of a shown form
// begins a code point's form.
std::string shown_form(std::string_view text);

// How the questions draw a code point's form, over the text's own style.
inline constexpr std::string_view CODE_POINT_STYLE = "reverse";

// A shown form (or a part of one) in `style`, each "<U+XXXX>" in CODE_POINT_STYLE besides: a
// character that only looks like '<', 'U' or '+' leaves the text around it in `style`.
platform::tui::StyledText styled(std::string_view shown, std::string_view style);
// Prints it: as a plain print when it holds no code point's form, as the styled text otherwise.
void print_shown(env::App& app, std::string_view shown, std::string_view style);

// What is shown of a text: its beginning and end in their shown form, and how much of it is not.
struct Shown {
  std::string head;                // the whole shown form when nothing is left out
  std::string tail;                // empty when nothing is left out
  std::size_t length = 0;          // the text's characters (code points)
  std::size_t left_out = 0;        // the text's characters between head and tail
  std::size_t shown_length = 0;    // the characters of the whole shown form
  std::size_t shown_left_out = 0;  // those of them between head and tail
  bool cut() const { return left_out > 0; }
};

// `text` in its shown form, whole when that has at most `limit` characters; otherwise as many of
// its first characters as fit in `head` shown characters and of its last as fit in `tail` (a
// code point's "<U+XXXX>" is never split). `head` + `tail` must be below `limit`.
Shown shown(std::string_view text, std::size_t limit, std::size_t head, std::size_t tail);

// How a shell reads the whole of a command, roughly and erring towards more: the simple commands
// (also those in substitutions), the separators between them (; & | && || and line breaks), the
// quoted parts (each opened by ' " or $'), and the redirections. A comment is left out.
struct Shape {
  std::size_t commands = 0;
  std::size_t separators = 0;
  std::size_t quotes = 0;
  std::size_t redirections = 0;
};
Shape shape_of(std::string_view command);

// Prints `command` after a blank line, in blue (print_shown), on lines of its own: whole, or its
// head, two yellow lines "… 5,480 of 6,000 characters not shown; <whole_at> …" (counted in the
// shown form) and "The whole command holds 3 commands, 2 separators, 4 quotes and 1
// redirection.", and its tail. A whole command that holds a line break (shown as <U+000A>) is
// followed by the yellow "The command holds 2 commands, 1 separator, 0 quotes and 0
// redirections.". `whole_at` says where the whole command can be read. Returns whether it was
// cut.
bool print_command(env::App& app, std::string_view command, std::string_view whole_at);

// The "BLOCKED: " message for a command whose shown form is longer than ASK_LIMIT, which the
// user is not asked about; nullopt for one that may be asked about.
std::optional<std::string> too_long_to_ask(std::string_view command);
// The user's dim line for such a command, which the model is refused: "A command of 3,009 shown
// characters was refused without asking: the limit is 2,000."
void print_too_long(env::App& app, std::string_view command);

// `note` in its shown form, whole up to NOTE_LIMIT characters, else its first NOTE_HEAD and
// "… (<length> characters)".
std::string shown_note(std::string_view note);

// Echoes the answer given to a question: "\nYour answer: <answer>".
void print_answer(env::App& app, std::string_view answer);

}  // namespace velkor::ai::tools::shown_command
