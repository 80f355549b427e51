#pragma once
// Widgets: the base with its style and focus, Screen, Container, Log and TextArea.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/tui/cells.hpp"
#include "platform/tui/keys.hpp"
#include "platform/tui/style.hpp"
#include "platform/tui/text.hpp"

namespace velkor::platform::tui {

// ---- widgets ----
class App;
class Markdown;

enum class TabBehaviour { INDENT, FOCUS };

class Widget {
 public:
  explicit Widget(std::string id = {});
  virtual ~Widget();
  Widget(const Widget&) = delete;
  Widget& operator=(const Widget&) = delete;

  const std::string& id() const { return id_; }
  // The type names this widget answers to in selectors, most derived first.
  virtual std::vector<std::string_view> type_names() const { return {"Widget"}; }
  bool is_type(std::string_view name) const;

  Widget* parent() const { return parent_; }
  const std::vector<std::unique_ptr<Widget>>& children() const { return children_; }
  App* app() const { return app_; }

  void focus();
  bool has_focus() const;
  virtual bool can_focus() const { return false; }
  void set_disabled(bool d);
  bool disabled() const { return disabled_; }
  void set_opacity(double alpha);
  void set_background(std::string_view colour);
  void set_color(std::string_view colour);
  const ComputedStyle& style() const { return style_; }
  const Region& region() const { return region_; }

  // The hooks a subclass may override; called before the widget's own handling.
  virtual void _on_key(KeyEvent&) {}
  virtual void _on_paste(PasteEvent&) {}

  // Marks the screen for a new frame.
  void refresh();

  // Layout and painting, used by the App.
  virtual int content_height(int content_width);
  virtual void paint(Canvas& canvas);
  virtual bool handle_key(KeyEvent&) { return false; }
  virtual void handle_paste(PasteEvent&) {}
  virtual bool scroll_by(int) { return false; }
  virtual std::optional<std::pair<int, int>> cursor_position() const { return std::nullopt; }
  virtual bool fills_height() const { return false; }
  // Vertical scrolling as the scroll bar shows it: all rows and the first row in view.
  struct ScrollState {
    std::size_t total = 0, top = 0;
  };
  virtual ScrollState scroll_state(int content_width);
  // Whether the content at `content_width` is taller than `view_height` rows.
  virtual bool overflows(int content_width, int view_height);
  // True while the right column of the content box holds a scroll bar (overflow-y auto or scroll).
  bool has_scroll_bar() const { return scroll_bar_; }

 protected:
  Region content_region() const;  // region minus padding and the scroll bar's column

 private:
  // The tree, the cascade and the layout are the App's and the composer's to set; subclasses read
  // them through the accessors above.
  friend class App;
  friend class Compose;

  std::string id_;
  Widget* parent_ = nullptr;
  App* app_ = nullptr;
  std::vector<std::unique_ptr<Widget>> children_;
  bool disabled_ = false;
  ComputedStyle style_;
  std::optional<double> inline_opacity_;
  std::optional<Color> inline_background_, inline_color_;
  Region region_;
  bool scroll_bar_ = false;
};

class Screen : public Widget {
 public:
  Screen() : Widget("") {}
  std::vector<std::string_view> type_names() const override { return {"Screen", "Widget"}; }
};

class Container : public Widget {
 public:
  using Widget::Widget;
  std::vector<std::string_view> type_names() const override { return {"Container", "Widget"}; }
  int content_height(int content_width) override;
  bool scroll_by(int rows) override;
  ScrollState scroll_state(int content_width) override;
  int scroll_offset() const { return scroll_; }

 private:
  friend class App;
  int scroll_ = 0;
};

// A scrolling log of entries (styled text or Markdown), wrapped at its width, following the end.
class Log : public Widget {
 public:
  explicit Log(std::string id = {});
  ~Log() override;
  std::vector<std::string_view> type_names() const override { return {"Log", "Widget"}; }

  void write(const StyledText& text);
  void write_markdown(std::string_view markdown);
  void clear();
  std::size_t entry_count() const { return entries_.size(); }
  void set_max_entries(std::size_t n);
  std::size_t max_entries() const { return max_entries_; }
  bool auto_scroll() const { return follow_; }
  void set_auto_scroll(bool on) {
    follow_ = on;
    if (on) unseen_ = false;
  }
  // What the last row in view shows, over the log's own row, while the log does not follow its
  // end and an entry has arrived since it stopped, so that new output is never missed; empty:
  // nothing.
  void set_unseen_marker(StyledText marker) { marker_ = std::move(marker); }
  bool shows_unseen_marker() const { return !follow_ && unseen_ && marker_.length() > 0; }
  // Rows currently in view, as text (for tests and the headless back end).
  std::vector<std::string> visible_rows() const;
  // The newest entry as plain text lines without trailing blanks (controls made visible, tabs
  // expanded, no styles), for a plain transcript: a text entry line by line, unwrapped; Markdown
  // laid out at `markdown_width`.
  std::vector<std::string> last_entry_lines(int markdown_width) const;
  // Scrolls by rows (negative up); leaving the end turns following off, reaching it on again.
  bool scroll_by(int rows) override;
  // Scrolls by pages of the rows in view (negative up), with scroll_by's following rule.
  bool scroll_pages(int pages);
  // Shows the end and follows it again.
  void scroll_to_end();
  bool fills_height() const override { return true; }
  // All rows at the current width: exact once the re-count after a width change or an append has
  // caught up (recounting() false), an estimate from the entries counted so far before that.
  std::size_t total_rows() const;
  bool recounting() const { return uncounted_ > 0; }

  int content_height(int content_width) override;
  ScrollState scroll_state(int content_width) override;
  bool overflows(int content_width, int view_height) override;
  void paint(Canvas& canvas) override;

  // An entry as the log keeps it: its row count, and where its text lies (a text entry's record
  // in a chunk of the store) or its parsed Markdown (in `markdowns_`).
  struct Entry {
    std::uint32_t chunk = 0;  // absolute chunk number, modulo 2^32
    std::uint32_t count = 0;
    std::uint32_t count_gen : 31 = 0;  // the generation whose total holds `count`; 0 none
    std::uint32_t markdown : 1 = 0;
    std::uint16_t offset = 0;       // the record's offset in the chunk's text
    std::uint16_t count_width = 0;  // the width `count` is for; 0 none (or wider than 65534)
  };
  struct Store;
  // Entries in blocks of their own: a deque's 512-byte blocks lay a long log among the heap's
  // short-lived blocks, whose pages they then keep resident once those are freed. A block is
  // storage only, so a short log touches only the pages it fills.
  class Entries {
   public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Entry& operator[](std::size_t i) {
      i += head_;
      return blocks_[i / BLOCK].get()[i % BLOCK];
    }
    const Entry& operator[](std::size_t i) const {
      i += head_;
      return blocks_[i / BLOCK].get()[i % BLOCK];
    }
    Entry& front() { return (*this)[0]; }
    Entry& back() { return (*this)[size_ - 1]; }
    const Entry& back() const { return (*this)[size_ - 1]; }
    void push_back(const Entry& e) {
      if (head_ + size_ == blocks_.size() * BLOCK) {
        std::unique_ptr<Entry, Free> block(std::allocator<Entry>().allocate(BLOCK));
        blocks_.push_back(std::move(block));
      }
      new (&(*this)[size_]) Entry(e);
      ++size_;
    }
    void pop_front() {
      --size_;
      if (++head_ == BLOCK) {
        blocks_.erase(blocks_.begin());
        head_ = 0;
      }
    }
    void clear() {
      blocks_.clear();
      blocks_.shrink_to_fit();
      head_ = size_ = 0;
    }

   private:
    static constexpr std::size_t BLOCK = 1024;
    static_assert(std::is_trivially_destructible_v<Entry>);
    struct Free {
      void operator()(Entry* block) const { std::allocator<Entry>().deallocate(block, BLOCK); }
    };
    std::vector<std::unique_ptr<Entry, Free>> blocks_;
    std::size_t head_ = 0, size_ = 0;
  };

 private:
  void append(Entry e);
  void trim();
  StyledText text_of(const Entry& e) const;
  const Markdown& markdown_of(std::size_t index) const;
  const std::vector<LaidRow>& rows_of(std::size_t index, int width) const;
  std::size_t row_count(std::size_t index, int width) const;
  void set_count(Entry& e, int width, std::size_t n) const;
  std::size_t measure(std::size_t index, int width) const;
  std::size_t laid_count(std::size_t index, int width) const;
  // Starts counting every entry again at a new width; the rows in view are laid out on demand.
  void count_at(int width);
  void schedule_slice();
  void count_slice();
  // The entries whose rows a view showed: absolute indices [first, end).
  struct Shown {
    std::size_t first = 0, end = 0;
  };
  // Rows in view from the anchor or the end, into `out`.
  void view(int width, int height, std::vector<const LaidRow*>& out, Shown* shown = nullptr) const;
  // Keeps laid out the entries shown and a page of rows above and below them, so that a page
  // scrolled shows rows the log already has. Between events, layout_slice() lays out the
  // window's entries and hands the rows of the others to `spare_rows_`.
  void keep_window(const Shown& shown);
  void schedule_layout();
  void layout_slice();
  // Hands `rows` to `spare_rows_` as far as it keeps rows, and empties it.
  void recycle(std::vector<LaidRow>& rows) const;

  // Texts lie in chunks of the store, packed once full: a long log (a line per file of a job)
  // keeps a few bytes a line, in blocks of its own rather than scattered among the session's
  // short-lived allocations.
  std::unique_ptr<Store> store_;
  mutable Entries entries_;      // the counts are caches
  std::size_t first_index_ = 0;  // absolute index of entries_.front()
  std::size_t max_entries_ = 200000;
  bool follow_ = true;
  bool unseen_ = false;  // an entry arrived while not following
  StyledText marker_;
  std::size_t anchor_entry_ = 0;  // absolute entry index at the top of the view when not following
  std::size_t anchor_row_ = 0;
  // Laid-out rows, kept only for the entries in view and a page around (absolute index to rows
  // at a width).
  struct Laid {
    int width = -1;
    std::vector<LaidRow> rows;
  };
  mutable std::unordered_map<std::size_t, Laid> laid_;
  // Rows of entries that left the window, their storage reused by the next entries laid out.
  mutable std::vector<LaidRow> spare_rows_;
  std::vector<const LaidRow*> in_view_;            // the last frame's rows, its storage kept
  std::size_t window_first_ = 0, window_end_ = 0;  // entries to keep laid out: [first, end)
  bool layout_posted_ = false;
  bool layout_waits_ = false;  // put off until the frame being written is out
  std::map<std::size_t, std::unique_ptr<Markdown>> markdowns_;  // by absolute index
  mutable int last_width_ = 80;
  mutable int last_height_ = 24;
  // The running row total: entries whose count belongs to `count_gen_` (counted at
  // `count_width_`) are in `total_rows_`; `uncounted_` entries are not yet. A width change starts
  // a new generation; slices posted to the loop count the rest between events.
  int count_width_ = -1;
  std::uint32_t count_gen_ = 1;
  mutable std::size_t total_rows_ = 0;
  mutable std::size_t uncounted_ = 0;
  std::size_t recount_next_ = 0;  // absolute entry index where the next slice goes on
  bool slice_posted_ = false;
  bool count_waits_ = false;  // put off until the frame being written is out
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

struct Cursor {
  std::size_t row = 0, column = 0;
  friend bool operator==(const Cursor&, const Cursor&) = default;
};

// A multi-line text area: soft wrap, auto height, Tab indents or moves the focus.
class TextArea : public Widget {
 public:
  explicit TextArea(std::string id = {}, std::string_view text = {});
  std::vector<std::string_view> type_names() const override { return {"TextArea", "Widget"}; }
  bool can_focus() const override { return !disabled(); }

  std::string text() const;
  void set_text(std::string_view text);
  Cursor cursor() const { return cursor_; }
  void set_cursor(Cursor c);
  void set_tab_behaviour(TabBehaviour b) { tab_ = b; }
  TabBehaviour tab_behaviour() const { return tab_; }
  const std::vector<std::u32string>& lines() const { return lines_; }
  void insert(std::string_view text);

  int content_height(int content_width) override;
  void paint(Canvas& canvas) override;
  bool handle_key(KeyEvent& ev) override;
  void handle_paste(PasteEvent& ev) override;
  std::optional<std::pair<int, int>> cursor_position() const override;
  ScrollState scroll_state(int content_width) override;
  int scroll_offset() const { return scroll_; }
  // Whether every row of the text is in view at the last layout, so the area has nothing to
  // scroll.
  bool shows_all_rows() const;

 private:
  struct Edits;  // the key-to-edit table, in the text area's source
  struct VisualRow {
    std::size_t line, start, end;  // code-point range of a line
  };
  const std::vector<VisualRow>& visual_rows(int width) const;
  std::size_t visual_row_of_cursor(const std::vector<VisualRow>& rows) const;
  int column_cells(std::size_t line, std::size_t start, std::size_t end) const;
  std::size_t index_at_cells(std::size_t line, std::size_t start, std::size_t end, int cells) const;
  void move_vertical(int delta_rows);
  void changed();

  std::vector<std::u32string> lines_{std::u32string()};
  Cursor cursor_;
  TabBehaviour tab_ = TabBehaviour::INDENT;
  int scroll_ = 0;
  int wrap_width_ = 80;
  int view_height_ = 1;
  std::optional<int> goal_cells_;
  std::uint64_t revision_ = 0;  // counts text changes
  mutable std::vector<VisualRow> rows_;
  mutable int rows_width_ = -1;
  mutable std::uint64_t rows_revision_ = 0;
};

}  // namespace velkor::platform::tui
