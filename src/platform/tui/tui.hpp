#pragma once
// The terminal user-interface layer: styled text, Markdown, a CSS-like style sheet, widgets (Log,
// Container, TextArea), key decoding, a diffing renderer and the terminal driver, on the event
// loop. Every call is made on the loop thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/runtime/runtime.hpp"

namespace velkor::platform::tui {

template <typename T = void>
using Async = runtime::Async<T>;

// ---- display width and grapheme clusters ----
// Cells a code point takes: 0 (combining, zero-width), 1 or 2 (wide East Asian, emoji).
int char_width(char32_t cp);
// Cells a UTF-8 text takes, one line, no tabs, counted by grapheme cluster.
int text_width(std::string_view utf8);
// Start indices of the grapheme clusters of cps (always begins with 0 when cps is not empty).
std::vector<std::size_t> grapheme_starts(std::u32string_view cps);
// What a code point looks like on screen: C0 controls as Control Pictures, DEL as U+2421, C1 as
// U+FFFD; everything else unchanged. Text from outside is shown, never interpreted.
char32_t visible_char(char32_t cp);

// ---- colours and styles ----
struct Color {
  enum Kind : std::uint8_t { DEFAULT, NAMED, RGB };
  Kind kind = DEFAULT;
  std::uint8_t index = 0;  // NAMED: 0-15
  std::uint8_t r = 0, g = 0, b = 0;

  static Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {RGB, 0, r, g, b}; }
  static Color named(std::uint8_t i) { return {NAMED, i, 0, 0, 0}; }
  bool is_default() const { return kind == DEFAULT; }
  // The RGB value (named colours through the fixed table; default as `fallback`).
  Color to_rgb(Color fallback = rgb(0, 0, 0)) const;
  std::string hex() const;  // "#rrggbb" of to_rgb(); "default" for DEFAULT
  friend bool operator==(const Color&, const Color&) = default;
};
// "#rrggbb", "#rgb", one of the 16 names (black … white, bright_black … bright_white) or "default".
// Anything else is a ValueError.
Color parse_color(std::string_view s);
// c' = α·c + (1 − α)·beneath per channel, rounded to nearest with halves up.
Color blend(Color c, Color beneath, double alpha);

enum Attr : std::uint8_t {
  BOLD = 1,
  DIM = 2,
  ITALIC = 4,
  UNDERLINE = 8,
  REVERSE = 16,
  STRIKE = 32,
};

// A style where every field may be unset; combining lets later styles override field by field.
struct Style {
  std::optional<Color> fg, bg;
  std::uint8_t attrs_set = 0;  // Attr bits that this style decides
  std::uint8_t attrs = 0;      // their values
  std::optional<std::string> link;

  bool empty() const { return !fg && !bg && attrs_set == 0 && !link; }
  // This style with `over` laid on top of it.
  Style combined(const Style& over) const;
  friend bool operator==(const Style&, const Style&) = default;
};
// Style strings: "bold", "dim", "italic", "underline", "reverse", "strike", a colour, "on
// <colour>", "link <url>", "default"; words separated by blanks, case-insensitive. Unknown words:
// ValueError.
const Style& parse_style(std::string_view s);

// ---- styled text ----
struct Span {
  std::size_t start = 0, end = 0;  // code points
  Style style;
};

class StyledText {
 public:
  StyledText() = default;
  StyledText(std::string_view text, std::string_view style = "");  // NOLINT: implicit on purpose
  StyledText(const char* text) : StyledText(std::string_view(text)) {}  // NOLINT

  std::string plain() const;
  const std::u32string& code_points() const { return cps_; }
  std::size_t length() const { return cps_.size(); }
  const std::vector<Span>& spans() const { return spans_; }

  StyledText& append(std::string_view text, std::string_view style = "");
  StyledText& append(const StyledText& other);
  StyledText& append_style(std::u32string_view cps, const Style& style);
  // Adds a span over [start, end) (end defaults to the length).
  StyledText& stylize(std::string_view style, std::size_t start = 0,
                      std::optional<std::size_t> end = std::nullopt);
  StyledText& stylize(const Style& style, std::size_t start = 0,
                      std::optional<std::size_t> end = std::nullopt);
  // The style of code point i: `base` with every span covering i laid on, in order.
  Style style_at(std::size_t i, const Style& base = {}) const;

 private:
  std::u32string cps_;
  std::vector<Span> spans_;
};

// ---- cells ----
struct Cell {
  std::string glyph = " ";  // one grapheme cluster, UTF-8; empty for the right half of a wide glyph
  std::uint8_t width = 1;   // 1, 2, or 0 for the right half of a wide glyph
  std::uint8_t attrs = 0;
  Color fg, bg;
  std::string link;
  friend bool operator==(const Cell&, const Cell&) = default;
};

class CellBuffer {
 public:
  CellBuffer() = default;
  CellBuffer(int cols, int rows);
  int cols() const { return cols_; }
  int rows() const { return rows_; }
  Cell& at(int x, int y) { return cells_[static_cast<std::size_t>(y) * cols_ + x]; }
  const Cell& at(int x, int y) const { return cells_[static_cast<std::size_t>(y) * cols_ + x]; }
  bool contains(int x, int y) const { return x >= 0 && y >= 0 && x < cols_ && y < rows_; }
  std::string row_text(int y) const;  // glyphs of a row, trailing blanks kept
  std::uint64_t row_hash(int y) const;
  bool row_equal(const CellBuffer& other, int y, int other_y) const;
  // Every cell back to a blank, keeping the storage (frames reuse their buffers).
  void clear();

 private:
  int cols_ = 0, rows_ = 0;
  std::vector<Cell> cells_;
};

// One row of laid-out text: the cells' glyphs with their styles, ready to paint.
struct LaidCell {
  std::string glyph;
  std::uint8_t width = 1;
  Style style;
};
using LaidRow = std::vector<LaidCell>;
// Wraps styled text at `width` cells: "\n" (and "\r\n") breaks rows, tabs expand to multiples of
// `tab_size`, breaks at spaces (dropped at the break), over-long words broken at the edge, wide
// glyphs never split, leading indentation of a line kept, controls made visible.
std::vector<LaidRow> wrap(const StyledText& text, int width, int tab_size = 8);
// The number of rows wrap() would give, without building them.
std::size_t wrapped_row_count(const StyledText& text, int width, int tab_size = 8);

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

// ---- keys and input ----
struct KeyEvent {
  KeyEvent() = default;
  explicit KeyEvent(std::string k, std::string ch = {})
      : key(std::move(k)), character(std::move(ch)) {}

  std::string key;        // "enter", "up", "ctrl+s", "a", "A", " "
  std::string character;  // the printable character, when there is one

  void prevent_default() { prevented_ = true; }
  void stop() { stopped_ = true; }
  bool default_prevented() const { return prevented_; }
  bool stopped() const { return stopped_; }

 private:
  bool prevented_ = false;
  bool stopped_ = false;
};

struct PasteEvent {
  std::string text;
  bool truncated = false;

  void prevent_default() { prevented_ = true; }
  bool default_prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

// What the byte decoder produces.
struct InputEvent {
  enum Kind : std::uint8_t { KEY, PASTE, WHEEL, REPLY_DA1, REPLY_KITTY, REPLY_SYNC };
  Kind kind = KEY;
  std::string key;         // KEY
  std::string character;   // KEY: printable character
  std::string text;        // PASTE
  bool truncated = false;  // PASTE
  int delta = 0;           // WHEEL: -1 up, +1 down
  int x = 0, y = 0;        // WHEEL: 0-based cell
  int value = 0;           // REPLY_KITTY flags, REPLY_SYNC DECRQM state
  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

// A byte-at-a-time decoder of terminal input. Time is passed in, so the same bytes give the same
// events whether they arrive at once or one by one.
class KeyDecoder {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t MAX_CSI = 64;
  static constexpr std::size_t MAX_STRING = 4096;
  static constexpr std::size_t MAX_PASTE = 16u << 20;
  static constexpr std::chrono::milliseconds PASTE_TIMEOUT{2000};

  explicit KeyDecoder(std::chrono::milliseconds escape_timeout = std::chrono::milliseconds(50));
  // Decodes bytes arriving at `now`; first expires what was pending too long.
  std::vector<InputEvent> feed(std::string_view bytes, Clock::time_point now);
  // Ends what is pending when its deadline has passed (a lone ESC, a paste without its end marker).
  std::vector<InputEvent> expire(Clock::time_point now);
  // When expire() should be called next, if anything is pending.
  std::optional<Clock::time_point> deadline() const;

 private:
  enum State : std::uint8_t { GROUND, ESC, CSI, SS3, STRING, STRING_ESC, MOUSE, PASTE };
  void byte(unsigned char c, std::vector<InputEvent>& out);
  void ground(unsigned char c, std::vector<InputEvent>& out);
  void finish_csi(unsigned char final, std::vector<InputEvent>& out);
  void emit_key(std::string base, int mods, std::string character, std::vector<InputEvent>& out);
  void emit_char(char32_t cp, std::vector<InputEvent>& out);
  void flush_utf8(std::vector<InputEvent>& out);
  void end_paste(std::vector<InputEvent>& out);

  std::chrono::milliseconds escape_timeout_;
  State state_ = GROUND;
  bool alt_ = false;
  bool csi_overflow_ = false;
  std::string seq_;
  std::string utf8_;
  std::size_t utf8_need_ = 0;
  std::string paste_;
  bool paste_truncated_ = false;
  std::string paste_tail_;
  Clock::time_point last_{};
};

// Paste text as it enters a widget: CR LF and lone CR become LF; NUL, ESC, the other C0 controls
// but TAB and LF, DEL and C1 controls removed; invalid UTF-8 becomes U+FFFD.
std::string clean_paste(std::string_view raw);

// ---- style sheet ----
struct Length {
  enum Kind : std::uint8_t { AUTO, CELLS, PERCENT, FILL };
  Kind kind = AUTO;
  double value = 0;
  friend bool operator==(const Length&, const Length&) = default;
};

enum class Overflow : std::uint8_t { HIDDEN, AUTO, SCROLL };

// Computed style of a widget (after the cascade).
struct ComputedStyle {
  Length width{Length::PERCENT, 100};
  Length height{Length::AUTO, 0};
  std::optional<int> min_height, max_height;
  int padding[4] = {0, 0, 0, 0};  // top, right, bottom, left
  std::optional<Color> background;
  std::optional<Color> color;
  Overflow overflow_x = Overflow::HIDDEN, overflow_y = Overflow::HIDDEN;
  double opacity = 1.0;
  bool vertical = true;
};

// Declarations as parsed; the cascade applies them in order.
struct Declaration {
  std::string property, value;
  int line = 0, column = 0;
};
struct Rule {
  std::string selector;  // "Type" or "#id"
  bool is_id = false;
  std::vector<Declaration> declarations;
  int order = 0;
};

class StyleSheet {
 public:
  StyleSheet() = default;
  // Parses and validates; an error is a ValueError naming line and column.
  explicit StyleSheet(std::string_view css);
  const std::vector<Rule>& rules() const { return rules_; }

 private:
  std::vector<Rule> rules_;
};
// Applies one declaration (validated) to a computed style.
void apply_declaration(ComputedStyle& cs, const Declaration& d);

// ---- widgets ----
class App;
class Canvas;

enum class TabBehaviour { INDENT, FOCUS };

struct Region {
  int x = 0, y = 0, width = 0, height = 0;
};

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
  friend class App;
  friend class Compose;
  Region content_region() const;  // region minus padding and the scroll bar's column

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
  void set_auto_scroll(bool on) { follow_ = on; }
  // Rows currently in view, as text (for tests and the headless back end).
  std::vector<std::string> visible_rows() const;
  // Scrolls by rows (negative up); leaving the end turns following off, reaching it on again.
  bool scroll_by(int rows) override;
  bool fills_height() const override { return true; }
  // All rows at the current width: exact once the re-count after a width change or an append has
  // caught up (recounting() false), an estimate from the entries counted so far before that.
  std::size_t total_rows() const;
  bool recounting() const { return uncounted_ > 0; }

  int content_height(int content_width) override;
  ScrollState scroll_state(int content_width) override;
  bool overflows(int content_width, int view_height) override;
  void paint(Canvas& canvas) override;

  struct Entry;

 private:
  void append(std::unique_ptr<Entry> e);
  void trim();
  const std::vector<LaidRow>& rows_of(std::size_t index, int width) const;
  std::size_t row_count(std::size_t index, int width) const;
  void set_count(Entry& e, int width, std::size_t n) const;
  std::size_t measure(const Entry& e, int width) const;
  // Starts counting every entry again at a new width; the rows in view are laid out on demand.
  void count_at(int width);
  void schedule_slice();
  void count_slice();
  // Rows in view from the anchor or the end.
  std::vector<const LaidRow*> view(int width, int height) const;

  std::deque<std::unique_ptr<Entry>> entries_;
  std::size_t first_index_ = 0;  // absolute index of entries_.front()
  std::size_t max_entries_ = 200000;
  bool follow_ = true;
  std::size_t anchor_entry_ = 0;  // absolute entry index at the top of the view when not following
  std::size_t anchor_row_ = 0;
  mutable std::vector<std::size_t> cached_;  // entries holding laid-out rows
  mutable int last_width_ = 80;
  mutable int last_height_ = 24;
  // The running row total: entries whose count belongs to `count_gen_` (counted at
  // `count_width_`) are in `total_rows_`; `uncounted_` entries are not yet. A width change starts
  // a new generation; slices posted to the loop count the rest between events.
  int count_width_ = -1;
  std::uint64_t count_gen_ = 1;
  mutable std::size_t total_rows_ = 0;
  mutable std::size_t uncounted_ = 0;
  std::size_t recount_next_ = 0;  // absolute entry index where the next slice goes on
  bool slice_posted_ = false;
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
  bool can_focus() const override { return !disabled_; }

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

 private:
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

// ---- painting ----
class Canvas {
 public:
  Canvas(CellBuffer& buffer, Region clip, Color fg = {}, Color bg = {})
      : fg(fg), bg(bg), buf_(buffer), clip_(clip) {}
  Color fg, bg;  // the widget's resolved colours
  const Region& clip() const { return clip_; }
  // Writes laid-out glyphs at (x, y) in screen coordinates, clipped; base colours for unset fields.
  int put_row(int x, int y, const LaidRow& row, Color fg, Color bg, int max_width);
  void fill(Region r, Color bg);
  void put_text(int x, int y, std::string_view text, Color fg, Color bg);
  CellBuffer& buffer() { return buf_; }

 private:
  CellBuffer& buf_;
  Region clip_;
};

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
// OSC 8 target as it may go on the wire: bytes outside 0x21-0x7E percent-encoded; empty when the
// result is longer than 2,048 bytes.
std::string safe_link_target(std::string_view url);

// ---- the terminal back end ----
// Where frames go and input comes from: the real terminal or the headless one in testing.hpp.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual void start(App& app) = 0;  // enter modes, start reading; events go to app.deliver_input()
  virtual void write(std::string bytes, std::function<void()> done) = 0;
  virtual std::pair<int, int> size() const = 0;
  virtual bool truecolor() const = 0;
  virtual void stop() = 0;  // restore the terminal (once)
};

struct TerminalOptions {
  enum class Sync { AUTO, ON, OFF };
  Sync synchronized_output = Sync::AUTO;
  std::chrono::milliseconds escape_timeout{50};
};

// ---- composition ----
class Compose {
 public:
  explicit Compose(App& app, Widget& root);
  template <typename W, typename... A>
  W& add(std::string id, A&&... args) {
    auto w = std::make_unique<W>(std::move(id), std::forward<A>(args)...);
    W& ref = *w;
    add_widget(std::move(w));
    return ref;
  }
  Widget& add_widget(std::unique_ptr<Widget> w);
  template <typename W = Container>
  W& open(std::string id) {
    W& w = add<W>(std::move(id));
    stack_.push_back(&w);
    return w;
  }
  void close();

 private:
  App& app_;
  std::vector<Widget*> stack_;
};

// ---- the application ----
class App {
 public:
  explicit App(std::string_view css = {}, TerminalOptions options = {});
  virtual ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  virtual void compose(Compose& c);
  virtual Async<void> on_mount();
  virtual Async<void> on_key(KeyEvent& ev);
  virtual void action_quit() { exit(0); }
  // An exception that left a handler; the default ends the run and makes run() rethrow it.
  virtual void on_handler_error(std::exception_ptr e);

  // Runs on the real terminal (its own /dev/tty descriptor) until exit(); restores the terminal.
  Async<int> run();
  int run(boost::asio::io_context& ctx);
  // Runs on a given back end (the headless one in tests).
  Async<int> run_with(Backend& backend);
  void exit(int code = 0);
  bool running() const { return running_; }

  Screen& screen() { return *screen_; }
  Widget* focused() const { return focused_; }
  void set_focus(Widget* w);
  // Moves the focus to the next focusable widget in tree order.
  void focus_next();
  Widget& query(std::string_view selector);
  template <typename T = Widget>
  T& query_one(std::string_view selector) {
    Widget& w = query(selector);
    if (auto* t = dynamic_cast<T*>(&w)) return *t;
    throw runtime::KeyError(std::string(selector));
  }
  // Adds a binding that acts on arrival, before queued keys (the default: "ctrl+q" -> action_quit).
  void bind_priority(std::string key, std::function<void()> fn);
  void refresh();
  // Draws now (if anything changed), without waiting for the frame timer.
  void flush_frame();

  // Called by back ends.
  void deliver_input(InputEvent ev);
  void resized();
  void repaint_all();
  const CellBuffer& front_buffer() const { return front_; }
  std::uint64_t frames() const { return frames_; }
  std::uint64_t writes() const { return writes_; }

  // Used by the layer itself.
  void register_widget(Widget& w);
  void restyle(Widget& w);
  void widget_disabled(Widget& w);
  bool synchronized_output() const { return sync_; }
  void set_synchronized_output(bool on) { sync_ = on; }
  const TerminalOptions& options() const { return options_; }

 private:
  Async<void> dispatcher();
  void dispatch_priority_or_queue(InputEvent ev);
  Async<void> handle_one(InputEvent ev);
  void layout();
  void layout_children(Widget& w);
  void paint_widget(Widget& w, CellBuffer& buf, Color beneath_bg, Color fg);
  void paint_scroll_bar(Widget& w, Canvas& canvas);
  void schedule_frame();
  void draw_frame();
  void finish(int code, std::exception_ptr e);
  void cascade(Widget& w);

  TerminalOptions options_;
  StyleSheet sheet_;
  std::unique_ptr<Screen> screen_;
  std::unordered_map<std::string, Widget*> ids_;
  Widget* focused_ = nullptr;
  Widget* pending_focus_ = nullptr;
  std::map<std::string, std::function<void()>, std::less<>> priority_;
  Backend* backend_ = nullptr;
  bool running_ = false;
  bool mounted_ = false;
  bool finished_ = false;
  int exit_code_ = 0;
  std::exception_ptr error_;
  std::unique_ptr<runtime::Event> done_;
  std::deque<InputEvent> queue_;
  std::unique_ptr<runtime::Event> queue_ready_;
  // frames
  CellBuffer front_;
  CellBuffer back_;  // the next frame's picture; its storage is reused from frame to frame
  std::optional<std::pair<int, int>> front_cursor_;
  bool dirty_ = false;
  bool frame_posted_ = false;
  bool write_pending_ = false;
  bool full_repaint_ = true;
  bool sync_ = false;
  std::chrono::steady_clock::time_point last_frame_{};
  struct Timers;
  std::unique_ptr<Timers> timers_;
  bool timer_armed_ = false;
  std::uint64_t frames_ = 0, writes_ = 0;
  std::optional<runtime::Task<void>> dispatcher_task_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velkor::platform::tui
