#pragma once
// Web addresses on screen.

#include <string_view>

#include "platform/tui/text.hpp"

namespace velkor::command_handlers::link_piece {

// A web address as a piece of styled text: style blue, and a link to the address over its whole
// length.
platform::tui::StyledText link_piece(std::string_view address);

}  // namespace velkor::command_handlers::link_piece
