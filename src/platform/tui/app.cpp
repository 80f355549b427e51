// The application: composition, cascade, focus, event dispatch in arrival order, and frames.
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <utility>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/startup_trace.hpp"
#include "platform/tui/internal.hpp"
#include "platform/tui/tui.hpp"

namespace velkor::platform::tui {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace detail {
// Runs a terminal UI on the runtime loop. run_with builds the widget tree, resolves its styles,
// starts the backend and then waits until finish is called. Input reaches deliver_input: wheel
// events and priority keys act at once, while other keys and pastes queue for a dispatcher
// coroutine that handles one event at a time. Changes to the tree only mark the app dirty;
// schedule_frame turns any number of them into one paced draw_frame, which paints into a back
// buffer and writes the difference from the front one. At most one write is in flight. Callbacks
// that can outlive the app test a copy of alive_ before touching it.
std::unique_ptr<Backend> make_terminal(const TerminalOptions& options);
}

// Applies to queued keys and pastes alone; wheel events and priority keys never enter the queue,
// so they still work when it is full.
constexpr std::size_t MAX_QUEUED = 10000;
constexpr auto FRAME_INTERVAL = 16ms;

// Drawing state kept between frames. The two buffers swap roles after each draw, so `front` is the
// last picture drawn and the base for the next diff.
struct App::Frames {
  asio::steady_timer timer{runtime::loop()};
  CellBuffer front;
  CellBuffer back;  // the next frame's picture; its storage is reused from frame to frame
  std::optional<std::pair<int, int>> front_cursor;
  std::vector<std::uint64_t> front_hashes;  // the row hashes of `front`
  bool full_repaint = true;
  bool sync = false;
  std::chrono::steady_clock::time_point last{};
  // `count` rises with every frame drawn, `writes` only with those whose diff produced bytes.
  std::uint64_t count = 0, writes = 0;
};

App::App(std::string_view css, TerminalOptions options)
    : options_(options),
      sheet_(css),
      screen_(std::make_unique<Screen>()),
      done_(std::make_unique<runtime::Event>()),
      queue_ready_(std::make_unique<runtime::Event>()),
      frames_(std::make_unique<Frames>()) {
  screen_->app_ = this;
  // An ordinary entry in the priority map, so bind_priority with the same key replaces it.
  priority_["ctrl+q"] = [this] { action_quit(); };
}

App::~App() {
  *alive_ = false;
  // The dispatcher holds `this`, so it is cancelled here as well as told through alive_, which
  // covers an app destroyed before run_with reached its own cleanup.
  if (dispatcher_task_) dispatcher_task_->cancel();
}

void App::compose(Compose&) {}
Async<void> App::on_mount() {
  co_return;
}
Async<void> App::on_key(KeyEvent&) {
  co_return;
}

// Ends the run by default. Since an exception is stored, run_with rethrows it and the code 1 is
// not returned. An override that does not finish keeps the app running, as the dispatcher goes on
// to the next event.
void App::on_handler_error(std::exception_ptr e) {
  finish(1, std::move(e));
}

// Indexes a widget by id for query. Widgets without an id are skipped; on a duplicate the first
// entry stays and the call throws.
void App::register_widget(Widget& w) {
  if (w.id().empty()) return;
  if (!ids_.emplace(w.id(), &w).second)
    throw runtime::ValueError("duplicate widget id '" + w.id() + "'");
}

Widget& App::query(std::string_view selector) {
  if (!selector.empty() && selector[0] == '#') {
    auto it = ids_.find(std::string(selector.substr(1)));
    if (it != ids_.end()) return *it->second;
    throw runtime::KeyError(std::string(selector));
  }
  // A type selector is found by a depth-first walk in document order. Children are pushed in
  // reverse so that the first child is popped first, and the first match wins.
  std::vector<Widget*> stack{screen_.get()};
  while (!stack.empty()) {
    Widget* w = stack.back();
    stack.pop_back();
    if (w->is_type(selector)) return *w;
    for (auto it = w->children_.rbegin(); it != w->children_.rend(); ++it)
      stack.push_back(it->get());
  }
  throw runtime::KeyError(std::string(selector));
}

void App::bind_priority(std::string key, std::function<void()> fn) {
  priority_[std::move(key)] = std::move(fn);
}

// Rebuilds the style of `w` and everything below it from scratch, so a cleared inline value falls
// back to the sheet. Inline values are applied last and outrank every rule. Inheritance of colours
// is not resolved here but in paint_widget.
void App::cascade(Widget& w) {
  ComputedStyle cs;
  // Type rules first, then #id rules (an id outranks a type); later rules win ties.
  for (bool ids : {false, true})
    for (const auto& rule : sheet_.rules()) {
      if (rule.is_id != ids) continue;
      if (ids ? rule.selector != w.id() : !w.is_type(rule.selector)) continue;
      for (const auto& d : rule.declarations) apply_declaration(cs, d);
    }
  if (w.inline_opacity_) cs.opacity = *w.inline_opacity_;
  if (w.inline_background_) cs.background = *w.inline_background_;
  if (w.inline_color_) cs.color = *w.inline_color_;
  w.style_ = cs;
  for (auto& c : w.children_) cascade(*c);
}

void App::restyle(Widget& w) {
  cascade(w);
  refresh();
}

void App::set_focus(Widget* w) {
  runtime::assert_on_loop_thread();
  // Before mounting only the latest request is kept; run_with replays it through this method, so
  // the checks below still apply to it.
  if (!mounted_) {
    pending_focus_ = w;
    return;
  }
  if (w && (!w->can_focus() || w->disabled())) return;
  if (focused_ != w) {
    focused_ = w;
    refresh();
  }
}

void App::focus_next() {
  std::vector<Widget*> order, stack{screen_.get()};
  while (!stack.empty()) {
    Widget* w = stack.back();
    stack.pop_back();
    if (w->can_focus() && !w->disabled()) order.push_back(w);
    for (auto it = w->children_.rbegin(); it != w->children_.rend(); ++it)
      stack.push_back(it->get());
  }
  if (order.empty()) return;
  // Wraps round: with order a, b, c, focus moves from c to a. If nothing is focused, or the
  // focused widget is not in the list, the first one is taken.
  auto it = std::find(order.begin(), order.end(), focused_);
  set_focus(it == order.end() || it + 1 == order.end() ? order.front() : *(it + 1));
}

void App::widget_disabled(Widget& w) {
  if (focused_ == &w) focused_ = nullptr;
  refresh();
}

// ---- input ----

void App::deliver_input(InputEvent ev) {
  runtime::assert_on_loop_thread();
  if (!running_ || finished_) return;
  switch (ev.kind) {
    case InputEvent::WHEEL: {
      // The mouse wheel scrolls the innermost scrollable widget under the pointer, 3 rows a notch.
      std::vector<Widget*> stack{screen_.get()};
      Widget* hit = nullptr;
      while (!stack.empty()) {
        Widget* w = stack.back();
        stack.pop_back();
        const Region& r = w->region();
        if (ev.x >= r.x && ev.x < r.x + r.width && ev.y >= r.y && ev.y < r.y + r.height) {
          // The walk goes on after a match and later hits overwrite earlier ones. A parent is
          // visited before its children, so a nested scrollable replaces the one around it.
          if (dynamic_cast<Log*>(w) || w->has_scroll_bar()) hit = w;
          for (auto& c : w->children_) stack.push_back(c.get());
        }
      }
      if (hit) hit->scroll_by(3 * ev.delta);
      return;
    }
    case InputEvent::KEY:
      // Priority keys run here, synchronously, ahead of everything queued. They therefore work
      // even while the dispatcher is suspended in a slow on_key.
      if (auto it = priority_.find(ev.key); it != priority_.end()) {
        try {
          it->second();
        } catch (const std::exception&) {
          on_handler_error(std::current_exception());
        }
        return;
      }
      [[fallthrough]];
    case InputEvent::PASTE:
      if (queue_.size() >= MAX_QUEUED) return;  // bounded: a flood of input cannot exhaust memory
      queue_.push_back(std::move(ev));
      queue_ready_->set();
      return;
    default:
      return;  // replies to queries are the driver's
  }
}

// Offers the event to the focused widget first: its hook, then its built-in handling unless the
// hook prevented the default. A key that neither stopped goes on to the app's on_key; a paste
// without a focused widget is dropped.
Async<void> App::handle_one(InputEvent ev) {
  Widget* f = focused_ && !focused_->disabled() ? focused_ : nullptr;
  if (ev.kind == InputEvent::PASTE) {
    if (!f) co_return;
    PasteEvent pe;
    pe.text = std::move(ev.text);
    pe.truncated = ev.truncated;
    f->_on_paste(pe);
    if (!pe.default_prevented()) f->handle_paste(pe);
    co_return;
  }
  KeyEvent ke{ev.key, ev.character};
  if (f) {
    f->_on_key(ke);
    // The hook may have moved the focus or disabled the widget, so both are checked again before
    // the built-in handling runs.
    if (!ke.default_prevented() && f == focused_ && !f->disabled() && f->handle_key(ke)) ke.stop();
  }
  if (!ke.stopped()) co_await on_key(ke);
}

Async<void> App::dispatcher() {
  auto alive = alive_;
  while (*alive && !finished_) {
    if (queue_.empty()) {
      // Nothing suspends between the empty check and this clear, so on the single loop thread no
      // wake-up is lost. finish also sets the event, which lets the loop condition see finished_.
      queue_ready_->clear();
      co_await queue_ready_->wait();
      continue;
    }
    InputEvent ev = std::move(queue_.front());
    queue_.pop_front();
    std::exception_ptr error;
    bool cancelled = false;
    try {
      co_await handle_one(std::move(ev));
    } catch (const runtime::Cancelled&) {
      cancelled = true;  // a handler that was cancelled is not an error
    } catch (...) {
      error = std::current_exception();
    }
    // The app may have been destroyed while the handler was suspended; no member may be read
    // before this check.
    if (!*alive) co_return;
    if (error) on_handler_error(error);
    if (cancelled && finished_) co_return;
  }
}

// ---- frames ----

void App::refresh() {
  runtime::assert_on_loop_thread();
  dirty_ = true;
  schedule_frame();
}

void App::schedule_frame() {
  // Each flag stands for a draw already on its way or a write whose completion calls this method
  // again, so returning loses no change: dirty_ stays set until a frame is drawn.
  if (!running_ || !backend_ || frame_posted_ || timer_armed_ || write_pending_ || !dirty_) return;
  auto now = std::chrono::steady_clock::now();
  auto alive = alive_;
  if (now - frames_->last >= FRAME_INTERVAL) {
    frame_posted_ = true;
    asio::post(runtime::loop(), [this, alive] {
      if (!*alive) return;
      frame_posted_ = false;
      draw_frame();
    });
    return;
  }
  timer_armed_ = true;
  // With the last frame at 100 ms and a change at 105 ms, the timer fires at 116 ms and takes in
  // whatever else changed meanwhile.
  frames_->timer.expires_at(frames_->last + FRAME_INTERVAL);
  frames_->timer.async_wait([this, alive](const boost::system::error_code& ec) {
    if (!*alive) return;
    timer_armed_ = false;
    if (!ec) draw_frame();
  });
}

// Draws now instead of waiting for the interval. It still does nothing when the app is clean or a
// write is pending; a frame already posted then finds dirty_ false and returns.
void App::flush_frame() {
  runtime::assert_on_loop_thread();
  if (timer_armed_) {
    frames_->timer.cancel();
    timer_armed_ = false;
  }
  draw_frame();
}

void App::paint_widget(Widget& w, CellBuffer& buf, Color beneath, Color fg) {
  const ComputedStyle& st = w.style_;
  Color bg = st.background.value_or(beneath);
  Color own_fg = st.color.value_or(fg);
  Region clip = w.region_;
  // Intersects the widget's region with the content region of every ancestor. A widget over
  // columns 5 to 14 in a parent whose content ends at column 11 keeps a width of 7. An empty
  // result skips the whole subtree.
  for (Widget* p = w.parent_; p; p = p->parent_) {
    Region pr = p->content_region();
    int x0 = std::max(clip.x, pr.x), y0 = std::max(clip.y, pr.y);
    int x1 = std::min(clip.x + clip.width, pr.x + pr.width),
        y1 = std::min(clip.y + clip.height, pr.y + pr.height);
    clip = {x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
  }
  if (clip.width <= 0 || clip.height <= 0) return;
  Canvas canvas(buf, clip, own_fg, bg);
  if (st.background) canvas.fill(clip, bg);
  w.paint(canvas);
  for (auto& c : w.children_) paint_widget(*c, buf, bg, own_fg);
  if (w.scroll_bar_) paint_scroll_bar(w, canvas);
  // Runs after the children and the scroll bar are painted, so it fades the whole subtree, and
  // nested opacities compound. A default foreground is blended as white.
  if (st.opacity < 1.0) {
    // Opacity blends what the widget drew into the background beneath it.
    for (int y = clip.y; y < clip.y + clip.height; ++y)
      for (int x = clip.x; x < clip.x + clip.width; ++x) {
        if (!buf.contains(x, y)) continue;
        Cell& c = buf.at(x, y);
        c.fg = blend(c.fg.is_default() ? Color::rgb(0xff, 0xff, 0xff) : c.fg, beneath, st.opacity);
        c.bg = blend(c.bg, beneath, st.opacity);
      }
  }
}

// The bar in the column right of the content: a dim track "│" and a thumb "┃" whose length is the
// view's share of the content and whose place is the view's place in it.
void App::paint_scroll_bar(Widget& w, Canvas& canvas) {
  Region cr = w.content_region();
  if (cr.height <= 0) return;
  Widget::ScrollState s = w.scroll_state(cr.width);
  std::size_t view = static_cast<std::size_t>(cr.height);
  std::size_t total = std::max(s.total, view);
  std::size_t top = std::min(s.top, total - view);
  // Rounded to the nearest row and at least 1. For view 10, total 40 and top 15, len is (100 + 20)
  // / 40 = 3 and pos is (7 * 15 + 15) / 30 = 4, so the thumb covers rows 4 to 6. At the largest
  // top, 30, pos is 7 and the thumb touches the bottom.
  std::size_t len = std::clamp<std::size_t>((view * view + total / 2) / total, 1, view);
  std::size_t pos = total == view ? 0 : ((view - len) * top + (total - view) / 2) / (total - view);
  Style track, thumb;
  track.attrs_set = track.attrs = Attr::DIM;
  LaidRow track_row{{"│", 1, track}}, thumb_row{{"┃", 1, thumb}};
  for (std::size_t y = 0; y < view; ++y) {
    bool on = y >= pos && y < pos + len;
    canvas.put_row(cr.x + cr.width, cr.y + static_cast<int>(y), on ? thumb_row : track_row,
                   canvas.fg, canvas.bg, 1);
  }
}

void App::draw_frame() {
  if (!running_ || !backend_ || !dirty_ || write_pending_) return;
  // Cleared before layout and painting, so a refresh made during them asks for another frame.
  dirty_ = false;
  // Frames are paced from start to start, on a grid while changes keep coming: a frame that
  // takes a while to draw, or starts a little late behind other work on the loop, does not push
  // the ones after it further out. After a pause (or a frame drawn early) the grid starts anew.
  const auto now = std::chrono::steady_clock::now();
  const auto due = frames_->last + FRAME_INTERVAL;
  // With the last frame at 100 ms, due is 116. Drawing at 119 records 116, keeping the next one
  // due at 132; drawing at 130 is 14 ms late, over the 8 ms limit, and records 130.
  frames_->last = now >= due && now - due < FRAME_INTERVAL / 2 ? due : now;
  layout();
  auto [cols, rows] = backend_->size();
  cols = std::max(1, cols);
  rows = std::max(1, rows);
  if (frames_->back.cols() != cols || frames_->back.rows() != rows)
    frames_->back = CellBuffer(cols, rows);
  else if (!screen_->style_.background)
    frames_->back.clear();  // a screen with a background paints every cell itself
  CellBuffer& buf = frames_->back;
  paint_widget(*screen_, buf, Color{}, Color{});
  RenderOptions opt;
  opt.truecolor = backend_->truecolor();
  opt.synchronized = frames_->sync;
  opt.full = frames_->full_repaint;
  if (focused_ && !focused_->disabled()) opt.cursor = focused_->cursor_position();
  std::string bytes = render_diff(frames_->front, buf, opt,
                                  frames_->full_repaint ? std::nullopt : frames_->front_cursor,
                                  frames_->front_hashes);
  frames_->full_repaint = false;
  ++frames_->count;
  // The picture just drawn becomes the base of the next diff, even when no bytes result; the old
  // front's storage is painted over next time.
  std::swap(frames_->front, frames_->back);
  frames_->front_cursor = opt.cursor;
  if (bytes.empty()) return;
  write_pending_ = true;
  ++frames_->writes;
  auto alive = alive_;
  backend_->write(std::move(bytes), [this, alive] {
    if (!*alive) return;
    write_pending_ = false;
    // The list is emptied before the work is posted, so each item runs once and anything it adds
    // waits for a later write.
    for (auto& work : std::exchange(after_write_, {})) asio::post(runtime::loop(), std::move(work));
    schedule_frame();
  });
  // The terminal writes at once when it can; its completion may wait behind other work.
  runtime::startup_trace::note(runtime::startup_trace::Moment::FRAME_END);
}

// Runs `work` after the write in flight, or soon if there is none. It is posted in both cases,
// never called inside this method.
void App::after_frame_written(std::function<void()> work) {
  runtime::assert_on_loop_thread();
  if (write_pending_)
    after_write_.push_back(std::move(work));
  else
    asio::post(runtime::loop(), std::move(work));
}

void App::resized() {
  runtime::assert_on_loop_thread();
  frames_->full_repaint = true;
  refresh();
}

void App::repaint_all() {
  runtime::assert_on_loop_thread();
  frames_->full_repaint = true;
  refresh();
}

// ---- running ----

void App::exit(int code) {
  runtime::assert_on_loop_thread();
  finish(code, nullptr);
}

// The first call decides the exit code and error; later ones are ignored. Setting both events
// wakes run_with and an idle dispatcher.
void App::finish(int code, std::exception_ptr e) {
  if (finished_) return;
  finished_ = true;
  exit_code_ = code;
  error_ = std::move(e);
  done_->set();
  queue_ready_->set();
}

Async<int> App::run_with(Backend& backend) {
  runtime::assert_on_loop_thread();
  backend_ = &backend;
  running_ = true;
  finished_ = false;
  // Failures are held until the end so that the backend is stopped on every path before anything
  // is rethrown.
  std::exception_ptr failure;
  try {
    Compose c(*this, *screen_);
    compose(c);
    cascade(*screen_);
    runtime::startup_trace::note(runtime::startup_trace::Moment::FIRST_WRITE);
    backend.start(*this);
    mounted_ = true;
    if (pending_focus_) set_focus(std::exchange(pending_focus_, nullptr));
    frames_->full_repaint = true;
    refresh();
    std::exception_ptr mount_error;
    try {
      co_await on_mount();
    } catch (const std::exception&) {
      mount_error = std::current_exception();
    }
    if (mount_error) on_handler_error(mount_error);
    // Started only after on_mount completes, so keys typed during it wait in the queue and are
    // then handled in order.
    if (!finished_) dispatcher_task_ = runtime::spawn(dispatcher(), "tui-dispatcher");
    co_await done_->wait();
    // A frame being written is completed first, bounded by a second.
    auto until = std::chrono::steady_clock::now() + 1s;
    while (write_pending_ && std::chrono::steady_clock::now() < until)
      co_await runtime::sleep(0.005);
  } catch (...) {
    failure = std::current_exception();
  }
  if (dispatcher_task_) dispatcher_task_->cancel();
  if (timer_armed_) frames_->timer.cancel();
  backend.stop();
  running_ = false;
  backend_ = nullptr;
  if (failure) std::rethrow_exception(failure);
  if (error_) std::rethrow_exception(error_);
  co_return exit_code_;
}

Async<int> App::run() {
  // Lives in this coroutine's frame, as run_with keeps only a pointer to it until it has stopped
  // it.
  auto terminal = detail::make_terminal(options_);
  int code = co_await run_with(*terminal);
  co_return code;
}

const CellBuffer& App::front_buffer() const {
  return frames_->front;
}
std::uint64_t App::frames() const {
  return frames_->count;
}
std::uint64_t App::writes() const {
  return frames_->writes;
}
bool App::synchronized_output() const {
  return frames_->sync;
}
void App::set_synchronized_output(bool on) {
  frames_->sync = on;
}

}  // namespace velkor::platform::tui
