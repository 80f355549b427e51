/*
 * Builds the text first and takes the link's range from its length, so the link covers exactly
 * what is shown.
 */
#include "velkor/command_handlers/link_piece.hpp"

#include <string>

namespace velkor::command_handlers::link_piece {

platform::tui::StyledText link_piece(std::string_view address) {
  platform::tui::StyledText piece(address, "blue");
  piece.stylize("link " + std::string(address), 0, piece.length());
  return piece;
}

}  // namespace velkor::command_handlers::link_piece
