#pragma once
// The renderer: the terminal bytes that turn one picture into the next.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/tui/cells.hpp"

namespace velkor::platform::tui {

// ---- rendering ----
struct RenderOptions {
  bool truecolor = true;
  bool synchronized = false;
  std::optional<std::pair<int, int>> cursor;  // (x, y) to show the cursor at
  bool full = false;                          // repaint everything (after a resize)
};
// The bytes that turn the picture `prev` into `next` (both the same size unless options.full).
// `prev_cursor` is where the last frame left the cursor shown, if it did.
std::string render_diff(const CellBuffer& prev, const CellBuffer& next,
                        const RenderOptions& options,
                        std::optional<std::pair<int, int>> prev_cursor = std::nullopt);
// The same for a caller that renders one picture after another: `row_hashes` holds the row
// hashes of `prev` as the last call left them (empty, or of another size: computed here), and
// is left holding those of `next`, so that each picture's rows are hashed once.
std::string render_diff(const CellBuffer& prev, const CellBuffer& next,
                        const RenderOptions& options,
                        std::optional<std::pair<int, int>> prev_cursor,
                        std::vector<std::uint64_t>& row_hashes);
// OSC 8 target as it may go on the wire: bytes outside 0x21-0x7E percent-encoded; empty when the
// result is longer than 2,048 bytes.
std::string safe_link_target(std::string_view url);

}  // namespace velkor::platform::tui
