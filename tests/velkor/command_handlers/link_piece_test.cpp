// Web addresses on screen.

#include <gtest/gtest.h>

#include "platform/tui/style.hpp"
#include "velkor/command_handlers/link_piece.hpp"

namespace velkor::command_handlers {
namespace {

TEST(LinkPiece, BlueWithALinkOverTheWholeAddress) {
  const auto piece = link_piece::link_piece("http://localhost:8765");
  EXPECT_EQ(piece.plain(), "http://localhost:8765");
  // A span that began later or ended earlier would leave part of the address without the link.
  for (const auto& span : piece.spans()) {
    EXPECT_EQ(span.start, 0u);
    EXPECT_EQ(span.end, piece.length());
  }
  const auto style = piece.style_at(0);
  EXPECT_EQ(style.fg, platform::tui::parse_style("blue").fg);
  EXPECT_EQ(style.link, "http://localhost:8765");
  // The first and last characters share the whole style, so colour and link both reach the end of
  // the address.
  EXPECT_EQ(piece.style_at(piece.length() - 1), style);
}

}  // namespace
}  // namespace velkor::command_handlers
