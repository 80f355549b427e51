// The headless back end.
#include "platform/tui/testing.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <thread>

#include "platform/text/text.hpp"

namespace velkor::platform::tui::testing {

namespace asio = boost::asio;

namespace {
// Drives an App on a loop that the test turns by hand, with memory in place of a terminal. start()
// hands run_app() to the loop; it awaits the app's run and leaves the exit code or the exception
// in the Headless. Injected input goes to the app, then settle() alternates between running ready
// handlers and flushing a frame until neither gives more work. Frames come back through write(),
// which counts them and acknowledges them from a later turn of the loop.
Async<void> run_app(App& app, Backend& backend, std::shared_ptr<bool> alive, bool* finished,
                    int* code, std::exception_ptr* error) {
  try {
    int c = co_await app.run_with(backend);
    // The coroutine can outlive the Headless that code points into, so the shared flag is read
    // before storing.
    if (*alive) *code = c;
  } catch (...) {
    if (*alive) *error = std::current_exception();
  }
  if (*alive) *finished = true;
}
}  // namespace

Headless::Headless(App& app, int cols, int rows, bool truecolor)
    : app_(app), cols_(cols), rows_(rows), truecolor_(truecolor) {}

Headless::~Headless() {
  if (started_ && !finished_) {
    app_.exit(0);
    // The app needs turns of the loop to act on the exit; the bound keeps one that does not end
    // from hanging the test.
    for (int i = 0; i < 1000 && !finished_; ++i) poll();
  }
  *alive_ = false;
}

void Headless::poll() {
  auto& l = runtime::loop();
  // An io_context that ran out of work stays stopped, and poll() would then run nothing until
  // restart().
  l.restart();
  l.poll();
}

void Headless::start() {
  started_ = true;
  runtime::background_task(run_app(app_, *this, alive_, &finished_, &code_, &error_),
                           "headless-app");
  settle();
}

void Headless::start(App&) {}

void Headless::write(std::string bytes, std::function<void()> done) {
  ++write_count_;
  if (keep_written_) {
    written_ += bytes;
    last_write_ = std::move(bytes);
  }
  auto alive = alive_;
  // Posting keeps done from running inside the caller's own write; the flag drops it once the
  // Headless is gone.
  asio::post(runtime::loop(), [alive, done = std::move(done)] {
    if (*alive && done) done();
  });
}

void Headless::settle() {
  for (int round = 0; round < 10000; ++round) {
    auto& l = runtime::loop();
    l.restart();
    std::size_t n = l.poll();
    // Only an idle loop gets a frame; when the flush readies no handler either, nothing is left to
    // do. Timers not yet due are not waited for.
    if (n == 0) {
      if (!app_.running()) break;
      app_.flush_frame();
      l.restart();
      if (l.poll() == 0) break;
    }
  }
}

void Headless::flush() {
  app_.flush_frame();
  settle();
}

bool Headless::run_one() {
  auto& l = runtime::loop();
  l.restart();
  return l.poll_one() > 0;
}

void Headless::press(std::string_view name) {
  InputEvent ev;
  ev.kind = InputEvent::KEY;
  ev.key = std::string(name);
  // A name of one grapheme is a printable key: it carries its character.
  std::u32string cps = text::decode_utf8(name);
  bool printable =
      !cps.empty() && grapheme_starts(cps).size() == 1 && cps[0] >= 0x20 && cps[0] != 0x7F;
  if (printable) ev.character = ev.key;
  app_.deliver_input(std::move(ev));
  if (auto_settle_) settle();
}

void Headless::type(std::string_view s) {
  auto evs = decoder_.feed(s, KeyDecoder::Clock::now());
  for (auto& ev : evs) app_.deliver_input(std::move(ev));
  if (auto_settle_) settle();
}

void Headless::paste(std::string_view s) {
  InputEvent ev;
  ev.kind = InputEvent::PASTE;
  ev.text = clean_paste(s);
  app_.deliver_input(std::move(ev));
  if (auto_settle_) settle();
}

void Headless::feed(std::string_view bytes) {
  for (auto& ev : decoder_.feed(bytes, KeyDecoder::Clock::now())) app_.deliver_input(std::move(ev));
  if (auto_settle_) settle();
}

void Headless::resize(int cols, int rows) {
  cols_ = cols;
  rows_ = rows;
  app_.resized();
  if (auto_settle_)
    flush();
  else
    app_.flush_frame();
}

void Headless::advance(double seconds) {
  advance_until([] { return false; }, seconds);
}

bool Headless::advance_until(const std::function<bool()>& done, double max_seconds) {
  auto until = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double>(max_seconds));
  auto& l = runtime::loop();
  while (!done() && std::chrono::steady_clock::now() < until) {
    l.restart();
    // Without any work the call returns at once, so the sleep keeps the wait from spinning.
    if (l.run_one_until(until) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (auto& ev : decoder_.expire(KeyDecoder::Clock::now())) app_.deliver_input(std::move(ev));
  }
  settle();
  return done();
}

std::string Headless::row(int y) const {
  std::string s = screen().row_text(y);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::vector<std::string> Headless::rows() const {
  std::vector<std::string> out;
  for (int y = 0; y < screen().rows(); ++y) out.push_back(row(y));
  return out;
}

const Cell& Headless::cell(int x, int y) const {
  return screen().at(x, y);
}

int Headless::exit_code() {
  // The error stays stored, so a second call throws again; before the run ends the result is 0.
  if (error_) std::rethrow_exception(error_);
  return code_;
}

}  // namespace velkor::platform::tui::testing
