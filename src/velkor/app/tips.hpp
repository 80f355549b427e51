/*
 * A fixed table of short hints; Velkor::disable_input picks one at random when it locks the input
 * box, unless its options bring their own list.
 */
#pragma once
// Tips shown under the spinner while work runs.

#include <array>
#include <string_view>

namespace velkor::tips {

// Keep the size equal to the entries: a larger number compiles and adds blank tips.
inline constexpr std::array<std::string_view, 8> TIPS = {
    "Ctrl+R stops the running goal and returns to the command prompt.",
    "Ctrl+S or Ctrl+J submits text of several lines; Ctrl+Enter does too where the terminal "
    "reports it.",
    "F2 pastes the clipboard into the input box.",
    "In the goal prompt, Up recalls your last goal.",
    "/usage shows the tokens and cost of this session and your balance.",
    "/auto-charge on|off switches automatic top-ups.",
    "/chat talks with velkor about your codebase; /end leaves the chat.",
    "/help <command> shows the help of one command.",
};

}  // namespace velkor::tips
