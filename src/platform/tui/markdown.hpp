#pragma once
// Markdown parsed once and laid out for any width.
#include <memory>
#include <string_view>
#include <vector>

#include "platform/tui/text.hpp"

namespace velkor::platform::tui {

// ---- Markdown ----
// A document parsed once (cmark-gfm with table, strikethrough, autolink and tasklist) and kept in a
// block form of its own, laid out again for each width.
class Markdown {
 public:
  explicit Markdown(std::string_view source);
  ~Markdown();
  Markdown(Markdown&&) noexcept;
  Markdown& operator=(Markdown&&) noexcept;
  std::vector<LaidRow> layout(int width) const;

  struct Block;

 private:
  std::unique_ptr<Block> root_;
};

}  // namespace velkor::platform::tui
