#pragma once
// Headless running of any App for tests: a virtual terminal of a given size, no tty, on the loop
// that the test drives. Keys, text, pastes and raw bytes are injected; the screen is read back.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/tui/tui.hpp"

namespace velkor::platform::tui::testing {

class Headless : public Backend {
 public:
  explicit Headless(App& app, int cols = 80, int rows = 24, bool truecolor = true);
  ~Headless() override;

  // Starts the app (compose, mount) and runs the loop until it is idle; the first frame is drawn.
  void start();
  // A synthetic key event of any name ("ctrl+return" included); a one-character name carries that
  // character.
  void press(std::string_view name);
  // One key event per character.
  void type(std::string_view text);
  void paste(std::string_view text);
  // Raw bytes through the real decoder.
  void feed(std::string_view bytes);
  void resize(int cols, int rows);
  // Runs the loop for `seconds` of its clock; timers fire as in a real run.
  void advance(double seconds);
  // Runs the loop until `done` holds or `max_seconds` have passed, then settles; whether `done`
  // held. For waits whose length depends on how busy the machine is.
  bool advance_until(const std::function<bool()>& done, double max_seconds);
  // Runs ready work until nothing is left, then draws a frame if anything changed.
  void settle();
  void flush();
  // With auto-settle off, the calls above that inject input or resize leave the loop to the test
  // (resize still draws its frame), so background work and events can be interleaved by hand.
  void set_auto_settle(bool on) { auto_settle_ = on; }
  // Runs at most one ready handler; false when none was ready.
  bool run_one();

  // The screen as text (one string per row, trailing blanks removed) and its cells.
  std::vector<std::string> rows() const;
  std::string row(int y) const;
  const Cell& cell(int x, int y) const;
  const CellBuffer& screen() const { return app_.front_buffer(); }
  // Every byte written so far, and the bytes of the last write.
  const std::string& written() const { return written_; }
  const std::string& last_write() const { return last_write_; }
  void clear_written() { written_.clear(); }
  // Off: frames are not kept (written() and last_write() stay empty), for a long run whose
  // screen nobody reads back.
  void set_keep_written(bool on) { keep_written_ = on; }
  std::size_t write_count() const { return write_count_; }

  bool finished() const { return finished_; }
  // The run's result; rethrows the exception that ended it.
  int exit_code();

  // Backend
  void start(App& app) override;
  void write(std::string bytes, std::function<void()> done) override;
  std::pair<int, int> size() const override { return {cols_, rows_}; }
  bool truecolor() const override { return truecolor_; }
  void stop() override { stopped_ = true; }
  bool stopped() const { return stopped_; }

 private:
  void poll();

  App& app_;
  int cols_, rows_;
  bool truecolor_;
  KeyDecoder decoder_;
  std::string written_, last_write_;
  std::size_t write_count_ = 0;
  bool started_ = false, finished_ = false, stopped_ = false;
  bool auto_settle_ = true;
  bool keep_written_ = true;
  int code_ = 0;
  std::exception_ptr error_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velkor::platform::tui::testing
