#pragma once
// The application: composition, focus, event dispatch, frames, and the back ends it runs on.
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
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/runtime/async.hpp"
#include "platform/runtime/errors.hpp"
#include "platform/runtime/sync.hpp"
#include "platform/runtime/task.hpp"
#include "platform/tui/cells.hpp"
#include "platform/tui/keys.hpp"
#include "platform/tui/style.hpp"
#include "platform/tui/widgets.hpp"

namespace velkor::platform::tui {

template <typename T = void>
using Async = runtime::Async<T>;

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

// Whether App::run() can draw: /dev/tty opens and is a terminal. Changes no mode.
bool terminal_available();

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
  // True while a frame's bytes are still going out to the terminal, which takes a large frame in
  // pieces between the loop's other work.
  bool writing_frame() const { return write_pending_; }
  // Posts `work` to the loop once the frame being written is out (at once when none is), so
  // that work between events does not hold back a frame's last bytes.
  void after_frame_written(std::function<void()> work);

  // Called by back ends.
  void deliver_input(InputEvent ev);
  void resized();
  void repaint_all();
  const CellBuffer& front_buffer() const;
  std::uint64_t frames() const;
  std::uint64_t writes() const;

  // Used by the layer itself.
  void register_widget(Widget& w);
  void restyle(Widget& w);
  void widget_disabled(Widget& w);
  bool synchronized_output() const;
  void set_synchronized_output(bool on);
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
  // What every refresh() reads stays here; the rest of the frame machinery (pictures, pacing
  // timer, counters) is in the application's source.
  bool dirty_ = false;
  bool frame_posted_ = false;
  bool timer_armed_ = false;
  bool write_pending_ = false;
  std::vector<std::function<void()>> after_write_;
  struct Frames;
  std::unique_ptr<Frames> frames_;
  std::optional<runtime::Task<void>> dispatcher_task_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velkor::platform::tui
