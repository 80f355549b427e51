// Markdown through cmark-gfm into a block form of our own, laid out again for each width.
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "platform/runtime/errors.hpp"
#include "platform/text/text.hpp"
#include "platform/tui/internal.hpp"
#include "platform/tui/tui.hpp"

namespace velkor::platform::tui {

// Turns Markdown source into styled terminal rows in two stages. Construction parses the text with
// cmark-gfm, and Builder follows the library's enter and exit events to fill a tree of Block
// nodes, after which the cmark tree is freed. Each layout() call walks the Block tree with a fresh
// Layout, which appends rows to one output vector and leaves the blocks unchanged, so a document
// can be laid out at another width without parsing again. Quote bars and list markers travel down
// the recursion as two row prefixes, one for a block's first row and one for the rows after it.
constexpr int MAX_NESTING = 8;

// One struct serves all kinds, and fields that don't apply to a kind keep their defaults. A parent
// owns its children through unique_ptr, so a Block keeps its address while the vector holding it
// grows; Builder's raw pointers rely on that.
struct Markdown::Block {
  enum Kind { DOCUMENT, PARAGRAPH, HEADING, LIST, ITEM, QUOTE, CODE, RULE, TABLE, ROW, CELL, HTML };
  Kind kind = DOCUMENT;
  int level = 0;            // heading level
  bool ordered = false;     // list
  int start = 1;            // ordered list start
  bool tight = true;        // list
  int task = -1;            // item: -1 not a task, 0 open, 1 done
  bool header = false;      // table row
  std::vector<char> align;  // table: 'l', 'c', 'r' or 0
  // Styled text of paragraphs, headings and table cells; containers keep theirs in child blocks.
  StyledText inlines;
  std::string literal;  // code and HTML blocks
  std::vector<std::unique_ptr<Block>> children;
};

namespace {

using Block = Markdown::Block;

// Registration is global to the process, so call_once runs it a single time even when several
// threads build documents. An extension that isn't found is skipped, and its syntax is then parsed
// as ordinary text.
void attach_extensions(cmark_parser* p) {
  static std::once_flag once;
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
  for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name))
      cmark_parser_attach_syntax_extension(p, ext);
  }
}

// Building a std::string from a null pointer is undefined, so a node without a literal gives an
// empty string.
std::string literal_of(cmark_node* n) {
  const char* s = cmark_node_get_literal(n);
  return s ? std::string(s) : std::string();
}

// The library's objects, freed by its own functions however the build ends.
struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterFree {
  void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};
using ParserPtr = std::unique_ptr<cmark_parser, ParserFree>;
using NodePtr = std::unique_ptr<cmark_node, NodeFree>;
using IterPtr = std::unique_ptr<cmark_iter, IterFree>;

// Extensions have to be attached before any text is fed. The returned tree is independent of the
// parser, which is freed on return. Throws RuntimeError when either can't be created.
NodePtr parse(std::string_view source) {
  ParserPtr parser(cmark_parser_new(CMARK_OPT_VALIDATE_UTF8));
  if (!parser) throw runtime::RuntimeError("Markdown parser failed");
  attach_extensions(parser.get());
  std::string safe = text::repair_utf8(source);
  cmark_parser_feed(parser.get(), safe.data(), safe.size());
  NodePtr doc(cmark_parser_finish(parser.get()));
  if (!doc) throw runtime::RuntimeError("Markdown parser failed");
  return doc;
}

// Walks the cmark tree once, turning its nodes into our blocks: one handler per node family.
class Builder {
 public:
  // The root sits at the bottom of the stack in place of cmark's document node, so current() finds
  // a block even when the entries above it are null.
  explicit Builder(Block& root) : root_(root), stack_{&root} {}

  // Nodes that can hold children arrive twice, with enter true and later false, and what entry
  // pushes exit must pop. Text, code, breaks and rules arrive once. Extension nodes are matched by
  // name because their numeric types are assigned at registration.
  void node(cmark_node* n, bool enter) {
    cmark_node_type t = cmark_node_get_type(n);
    const char* tname = cmark_node_get_type_string(n);
    std::string_view type = tname ? tname : "";
    if (t == CMARK_NODE_DOCUMENT) return;
    if (t == CMARK_NODE_BLOCK_QUOTE || t == CMARK_NODE_LIST || t == CMARK_NODE_ITEM ||
        type == "tasklist")
      container(n, t, type, enter);
    else if (t == CMARK_NODE_PARAGRAPH || t == CMARK_NODE_HEADING)
      text_block(n, t, enter);
    else if (type == "table" || type == "table_row" || type == "table_header" ||
             type == "table_cell")
      table_part(n, type, enter);
    else if (t == CMARK_NODE_CODE_BLOCK || t == CMARK_NODE_HTML_BLOCK ||
             t == CMARK_NODE_THEMATIC_BREAK)
      leaf_block(n, t);
    else if (t == CMARK_NODE_LINK || t == CMARK_NODE_IMAGE)
      link(n, t, enter);
    else
      inline_text(n, t, type, enter);
  }

 private:
  // Quotes, lists and items (task items included); nesting beyond MAX_NESTING merges into the
  // parent.
  void container(cmark_node* n, cmark_node_type t, std::string_view type, bool enter) {
    // Items don't add depth of their own: a list inside another list's item is at depth 2, not 3.
    bool counts = t != CMARK_NODE_ITEM && type != "tasklist";
    if (!enter) {
      stack_.pop_back();
      if (counts) --nesting_;
      return;
    }
    if (counts) ++nesting_;
    if (nesting_ > MAX_NESTING) {
      // The null entry keeps the pop on exit balanced. A list at depth 9 gets no block and no
      // markers, and its paragraphs become children of the open block at depth 8.
      stack_.push_back(nullptr);
      return;
    }
    Block* b = open(t == CMARK_NODE_BLOCK_QUOTE ? Block::QUOTE
                    : t == CMARK_NODE_LIST      ? Block::LIST
                                                : Block::ITEM);
    if (t == CMARK_NODE_LIST) {
      b->ordered = cmark_node_get_list_type(n) == CMARK_ORDERED_LIST;
      b->start = cmark_node_get_list_start(n);
      b->tight = cmark_node_get_list_tight(n) != 0;
    }
    if (type == "tasklist") b->task = cmark_gfm_extensions_get_tasklist_item_checked(n) ? 1 : 0;
  }

  void text_block(cmark_node* n, cmark_node_type t, bool enter) {
    if (!enter) {
      stack_.pop_back();
      return;
    }
    // Stays on the stack until the exit event, so the inline nodes in between reach it through
    // leaf().
    Block* b = open(t == CMARK_NODE_HEADING ? Block::HEADING : Block::PARAGRAPH);
    if (t == CMARK_NODE_HEADING) b->level = cmark_node_get_heading_level(n);
  }

  void table_part(cmark_node* n, std::string_view type, bool enter) {
    if (!enter) {
      stack_.pop_back();
      return;
    }
    Block* b = open(type == "table"        ? Block::TABLE
                    : type == "table_cell" ? Block::CELL
                                           : Block::ROW);
    if (type == "table") {
      int cols = cmark_gfm_extensions_get_table_columns(n);
      uint8_t* al = cmark_gfm_extensions_get_table_alignments(n);
      // One alignment byte per column; a null array gives 0, which the layout draws as
      // left-aligned.
      for (int i = 0; i < cols; ++i) b->align.push_back(al ? static_cast<char>(al[i]) : 0);
    }
    if (type != "table" && type != "table_cell")
      b->header = type == "table_header" || cmark_gfm_extensions_get_table_row_is_header(n);
  }

  // Code and HTML blocks and rules: no children, entered once.
  void leaf_block(cmark_node* n, cmark_node_type t) {
    // Not pushed on the stack, since these nodes send no exit event that would pop it again.
    auto b = std::make_unique<Block>();
    if (t == CMARK_NODE_THEMATIC_BREAK) {
      b->kind = Block::RULE;
    } else {
      b->kind = t == CMARK_NODE_CODE_BLOCK ? Block::CODE : Block::HTML;
      b->literal = literal_of(n);
      while (!b->literal.empty() && b->literal.back() == '\n') b->literal.pop_back();
    }
    current().children.push_back(std::move(b));
  }

  // Text, breaks, code spans and the emphasis styles.
  void inline_text(cmark_node* n, cmark_node_type t, std::string_view type, bool enter) {
    if (t == CMARK_NODE_TEXT || t == CMARK_NODE_HTML_INLINE) {
      add_text(literal_of(n));
    } else if (t == CMARK_NODE_SOFTBREAK) {
      // A soft break is just a line ending in the source, so it becomes a space and the text can
      // be wrapped afresh. A hard break keeps its newline.
      add_text(" ");
    } else if (t == CMARK_NODE_LINEBREAK) {
      add_text("\n");
    } else if (t == CMARK_NODE_CODE) {
      // A code span is visited once, so its style is pushed and popped here. Combining it with the
      // top entry layers it over any emphasis around it.
      styles_.push_back(styles_.back().combined(parse_style("bold cyan")));
      add_text(literal_of(n));
      styles_.pop_back();
    } else if (t == CMARK_NODE_EMPH || t == CMARK_NODE_STRONG || type == "strikethrough") {
      if (!enter) {
        styles_.pop_back();
        return;
      }
      const char* st = t == CMARK_NODE_EMPH ? "italic" : t == CMARK_NODE_STRONG ? "bold" : "strike";
      styles_.push_back(styles_.back().combined(parse_style(st)));
    }
  }

  // Links are underlined with their target; the target is shown after the text unless the text
  // is the target itself. Images show only their target.
  void link(cmark_node* n, cmark_node_type t, bool enter) {
    const char* u = cmark_node_get_url(n);
    std::string url = u ? u : "";
    if (enter) {
      // Notes where the link's text starts, in code points, so the exit step can read back what
      // the child nodes added. This is a stack because an image can sit inside a link.
      links_.push_back({leaf().inlines.length(), url, t == CMARK_NODE_IMAGE});
      Style s;
      if (t == CMARK_NODE_LINK) {
        s = parse_style("underline blue");
        s.link = url;
      }
      styles_.push_back(styles_.back().combined(s));
      return;
    }
    // The style is dropped before the target is appended, so the part in brackets looks like the
    // surrounding text and not like the link.
    styles_.pop_back();
    LinkMark m = links_.back();
    links_.pop_back();
    Block& b = leaf();
    std::string shown = text::encode_utf8(b.inlines.code_points().substr(m.start));
    // An email autolink shows the bare address while its target starts with "mailto:", so both
    // forms are compared. Text "docs" with target "a/b" becomes "docs (a/b)". An image's alt text
    // is kept, and its target follows it in either case.
    std::string bare = url.starts_with("mailto:") ? url.substr(7) : url;
    if (m.image || (shown != url && shown != bare)) add_text(" (" + url + ")");
  }

  Block& current() {
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it)
      if (*it) return **it;
    return root_;
  }

  // The parent is looked up before the push, so the new block lands in the enclosing one. The
  // caller has to pop it on the matching exit event.
  Block* open(Block::Kind kind) {
    auto b = std::make_unique<Block>();
    b->kind = kind;
    Block* raw = b.get();
    current().children.push_back(std::move(b));
    stack_.push_back(raw);
    return raw;
  }

  Block& leaf() {
    Block& b = current();
    if (b.kind == Block::PARAGRAPH || b.kind == Block::HEADING || b.kind == Block::CELL) return b;
    // Inline content directly in a container (a tight item's text): give it a paragraph.
    auto p = std::make_unique<Block>();
    p->kind = Block::PARAGRAPH;
    b.children.push_back(std::move(p));
    return *b.children.back();
  }

  void add_text(std::string_view t) {
    leaf().inlines.append_style(text::decode_utf8(t), styles_.back());
  }

  struct LinkMark {
    std::size_t start;
    std::string url;
    bool image;
  };

  Block& root_;
  // The block stack; a nullptr entry is a container nested too deep, merged into its parent.
  std::vector<Block*> stack_;
  // The bottom entry is the plain style, so back() is valid outside any emphasis. Each entry above
  // it already includes the ones below.
  std::vector<Style> styles_{Style{}};
  std::vector<LinkMark> links_;
  int nesting_ = 0;
};

void build(std::string_view source, Block& root) {
  NodePtr doc = parse(source);
  // The iterator borrows the tree. Declared after doc, it is destroyed first.
  IterPtr iter(cmark_iter_new(doc.get()));
  if (!iter) throw runtime::RuntimeError("Markdown parser failed");
  Builder builder(root);
  cmark_event_type ev;
  while ((ev = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE)
    builder.node(cmark_iter_get_node(iter.get()), ev == CMARK_EVENT_ENTER);
}

// Meant for short pieces such as markers and separators: the limit of 1048576 cells leaves them
// unwrapped, and the first row alone is kept.
LaidRow laid_of(const StyledText& t) {
  auto rows = wrap(t, 1 << 20);
  return rows.empty() ? LaidRow{} : rows.front();
}

// Counts terminal cells, not glyphs: a double-width character adds 2.
int row_width(const LaidRow& r) {
  int w = 0;
  for (const auto& c : r) w += c.width;
  return w;
}

LaidRow join(const LaidRow& a, const LaidRow& b) {
  LaidRow out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Only ever adds spaces; a row already at or beyond the width is left as it is.
void pad_to(LaidRow& r, int width, const Style& st = {}) {
  for (int w = row_width(r); w < width; ++w) r.push_back({" ", 1, st});
}

// Cuts glyphs into rows of at most `width` cells, never splitting a glyph (code blocks keep every
// character: folded, not wrapped at words).
std::vector<LaidRow> fold(const StyledText& t, int width) {
  std::vector<LaidRow> out;
  for (auto& whole : wrap(t, 1 << 20)) {
    LaidRow cur;
    int w = 0;
    for (auto& c : whole) {
      // With width 3, two glyphs of 2 cells go on separate rows. The w > 0 test lets a glyph wider
      // than the whole width take a row by itself instead of leaving an empty row before it.
      if (w + c.width > width && w > 0) {
        out.push_back(std::move(cur));
        cur.clear();
        w = 0;
      }
      w += c.width;
      cur.push_back(std::move(c));
    }
    // Pushed even when empty, so a blank line inside code keeps its row.
    out.push_back(std::move(cur));
  }
  return out;
}

class Layout {
 public:
  explicit Layout(std::vector<LaidRow>& out) : out_(out) {}

  // `first` goes to the first child alone; later children and the blank rows between them get
  // `rest`, which keeps a quote bar unbroken across gaps. Without children, a non-empty `first` is
  // still written, so an empty list item shows its marker.
  void blocks(const std::vector<std::unique_ptr<Block>>& children, int width, const LaidRow& first,
              const LaidRow& rest, bool blank_between) {
    bool first_child = true;
    for (const auto& c : children) {
      if (!first_child && blank_between) out_.push_back(rest);
      block(*c, width, first_child ? first : rest, rest);
      first_child = false;
    }
    if (children.empty() && !first.empty()) out_.push_back(first);
  }

  // `width` includes the prefixes, and the room left is worked out from `rest` alone, so `first`
  // must be equally wide. At least one cell is always left, however deep the nesting.
  void block(const Block& b, int width, const LaidRow& first, const LaidRow& rest) {
    int avail = std::max(1, width - row_width(rest));
    switch (b.kind) {
      case Block::DOCUMENT:
        blocks(b.children, width, first, rest, true);
        return;
      case Block::PARAGRAPH:
        detail::wrap_into(out_, b.inlines, avail, first, rest);
        return;
      case Block::HTML:
        detail::wrap_into(out_, StyledText(b.literal), avail, first, rest);
        return;
      case Block::HEADING: {
        StyledText t;
        t.append(b.inlines);
        t.stylize(b.level == 1 ? "bold" : b.level == 2 ? "bold underline" : "bold");
        auto rows = wrap(t, avail);
        if (b.level == 1) {
          for (auto& r : rows) {
            // Centres each wrapped row separately: 20 cells available and a row of 5 give a left
            // pad of 7.
            int pad = (avail - row_width(r)) / 2;
            LaidRow centred;
            pad_to(centred, pad);
            r = join(centred, r);
          }
        }
        emit(std::move(rows), first, rest);
        return;
      }
      case Block::CODE: {
        Style bg;
        bg.bg = Color::rgb(0x1e, 0x1e, 0x1e);
        StyledText t;
        t.append_style(text::decode_utf8(b.literal), bg);
        auto rows = fold(t, avail);
        // Padding in the block's own background turns rows of uneven length into a solid
        // rectangle.
        for (auto& r : rows) pad_to(r, avail, bg);
        emit(std::move(rows), first, rest);
        return;
      }
      case Block::RULE: {
        LaidRow r;
        for (int i = 0; i < avail; ++i) r.push_back({"─", 1, {}});
        emit({r}, first, rest);
        return;
      }
      case Block::QUOTE: {
        LaidRow bar = laid_of(StyledText("▌ "));
        // The bar joins both prefixes, so it shows on every row of the quote, and nested quotes
        // stack their bars.
        blocks(b.children, width, join(first, bar), join(rest, bar), true);
        return;
      }
      case Block::LIST: {
        int number = b.start;
        bool first_item = true;
        for (const auto& item : b.children) {
          if (!first_item && !b.tight) out_.push_back(rest);
          std::string marker = b.ordered ? std::to_string(number++) + ". " : "• ";
          if (item->task >= 0) marker += item->task ? "[x] " : "[ ] ";
          LaidRow m = laid_of(StyledText(marker));
          LaidRow indent;
          // The indent matches this item's own marker, so text lines up under it: "9. " takes 3
          // cells and "10. " takes 4.
          pad_to(indent, row_width(m));
          blocks(item->children, width, join(first_item ? first : rest, m), join(rest, indent),
                 !b.tight);
          first_item = false;
        }
        return;
      }
      case Block::ITEM:
        blocks(b.children, width, first, rest, false);
        return;
      case Block::TABLE:
        table(b, avail, first, rest);
        return;
      default:
        return;
    }
  }

 private:
  // The rows behind their prefixes (list markers, quote bars), moved rather than copied.
  void emit(std::vector<LaidRow>&& rows, const LaidRow& first, const LaidRow& rest) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const LaidRow& prefix = i == 0 ? first : rest;
      if (prefix.empty()) {
        out_.push_back(std::move(rows[i]));
        continue;
      }
      LaidRow r;
      r.reserve(prefix.size() + rows[i].size());
      r.insert(r.end(), prefix.begin(), prefix.end());
      r.insert(r.end(), std::make_move_iterator(rows[i].begin()),
               std::make_move_iterator(rows[i].end()));
      out_.push_back(std::move(r));
    }
  }

  void table(const Block& b, int width, const LaidRow& first, const LaidRow& rest) {
    std::size_t ncols = b.align.size();
    // A row may have more cells than the alignment list; taking the larger count keeps the
    // widths[c] accesses below in range.
    for (const auto& row : b.children) ncols = std::max(ncols, row->children.size());
    if (ncols == 0) return;
    // Starting at 1 keeps an empty column visible.
    std::vector<int> widths(ncols, 1);
    for (const auto& row : b.children)
      for (std::size_t c = 0; c < row->children.size(); ++c) {
        int w = 0;
        for (const auto& r : wrap(row->children[c]->inlines, 1 << 20))
          w = std::max(w, row_width(r));
        widths[c] = std::max(widths[c], w);
      }
    // Each gap between columns holds a 3-cell separator, so 3 columns need 6 extra cells.
    int seps = 3 * static_cast<int>(ncols - 1);
    // The widest columns give way first, none below 3 cells.
    while (true) {
      int total = seps;
      for (int w : widths) total += w;
      if (total <= width) break;
      // Widths 10 and 4 in a space of 13 total 17 with the separator, so the first column shrinks
      // to 6. Once the widest is at 3 or less the loop stops, even if the table is still wider
      // than the space.
      auto widest = std::max_element(widths.begin(), widths.end());
      if (*widest <= 3) break;
      --*widest;
    }
    LaidRow sep = laid_of(StyledText(" │ "));
    bool first_row = true;
    for (const auto& row : b.children) {
      std::vector<std::vector<LaidRow>> cells(ncols);
      // The tallest cell sets the row's height, and shorter cells are filled with blank lines.
      // Starting at 1 gives a row of empty cells one line.
      std::size_t height = 1;
      for (std::size_t c = 0; c < ncols; ++c) {
        StyledText t = c < row->children.size() ? row->children[c]->inlines : StyledText();
        if (row->header) t.stylize("bold");
        cells[c] = wrap(t, widths[c]);
        height = std::max(height, cells[c].size());
      }
      for (std::size_t line = 0; line < height; ++line) {
        LaidRow r;
        for (std::size_t c = 0; c < ncols; ++c) {
          if (c) r = join(r, sep);
          LaidRow cell = line < cells[c].size() ? cells[c][line] : LaidRow{};
          int gap = std::max(0, widths[c] - row_width(cell));
          char al = c < b.align.size() ? b.align[c] : 0;
          // The left pad comes first and pad_to fills the remainder: a centred 3-cell text in a
          // width of 8 gets 2 spaces before and 3 after.
          int left = al == 'r' ? gap : al == 'c' ? gap / 2 : 0;
          LaidRow padded;
          pad_to(padded, left);
          padded = join(padded, cell);
          pad_to(padded, widths[c]);
          r = join(r, padded);
        }
        out_.push_back(join(first_row && line == 0 ? first : rest, r));
      }
      if (row->header) {
        // The rule's crossing piece is as wide as the column separator, so it lines up with the
        // bars. It takes `rest` because the header's own lines have already used `first`.
        LaidRow r;
        for (std::size_t c = 0; c < ncols; ++c) {
          if (c) r = join(r, laid_of(StyledText("─┼─")));
          for (int i = 0; i < widths[c]; ++i) r.push_back({"─", 1, {}});
        }
        out_.push_back(join(rest, r));
      }
      first_row = false;
    }
  }

  std::vector<LaidRow>& out_;
};

}  // namespace

Markdown::Markdown(std::string_view source) : root_(std::make_unique<Block>()) {
  build(source, *root_);
}
// Defaulted here, where Block is a complete type, because destroying or moving the owner of root_
// may have to delete a Block.
Markdown::~Markdown() = default;
Markdown::Markdown(Markdown&&) noexcept = default;
Markdown& Markdown::operator=(Markdown&&) noexcept = default;

// Widths below 1 are treated as 1. A moved-from Markdown no longer has a root, so it must not be
// laid out.
std::vector<LaidRow> Markdown::layout(int width) const {
  std::vector<LaidRow> out;
  Layout l(out);
  LaidRow none;
  l.blocks(root_->children, std::max(1, width), none, none, true);
  // An empty document gives one empty row, so the result has at least one row.
  if (out.empty()) out.emplace_back();
  return out;
}

}  // namespace velkor::platform::tui
