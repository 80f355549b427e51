#pragma once
// Drives a program inside its own tmux server for end-to-end tests.
//
//   TmuxSession s;                                   // a fresh temporary directory and socket
//   s.start({"/path/prog", "--flag"}, {.cols = 80, .rows = 24, .env = {{"X", "1"}}});
//   s.send_keys({"a", "Enter", "C-s"});              // tmux key names (send-keys)
//   s.send_text("literal text");                     // send-keys -l
//   s.send_bytes("\x1b[27;5;13~");                   // send-keys -H: raw bytes
//   s.paste("one\ntwo");                             // set-buffer + paste-buffer -p -d
//   s.resize(50, 24);                                // resize-window: SIGWINCH in the program
//   s.wait_for_text("box: a");                       // polls capture-pane; fails with the last
//   capture s.capture(true);                                 // capture-pane -p [-e]
//   s.format("#{alternate_on}");                     // display -p
//   s.wait_dead(); s.exit_status();                  // "0", "143", "signal 11"
//
// Every session starts its own server (-S <dir>/sock -f /dev/null -u) with extended-keys on and
// remain-on-exit on; the program's environment is HOME=<dir>, LANG=C.UTF-8, COLORTERM=truecolor
// plus what the test adds. The destructor kills the server and removes the directory on every path.
// A missing tmux throws std::runtime_error with a clear message: never a silent skip.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace velkor::e2e {

struct StartOptions {
  int cols = 80;
  int rows = 24;
  std::map<std::string, std::string> env;
  std::string cwd;  // default: the session's temporary directory
};

// Runs argv (no shell), returning its exit status and standard output.
struct CommandResult {
  int status = 0;
  std::string out;
};
CommandResult run_command(const std::vector<std::string>& argv);

class TmuxSession {
 public:
  TmuxSession();
  ~TmuxSession();
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  const std::string& socket() const { return socket_; }

  void start(const std::vector<std::string>& argv, const StartOptions& options = {});
  void send_keys(const std::vector<std::string>& keys);
  void send_text(const std::string& text);
  void send_bytes(const std::string& bytes);
  // `text` typed into the box, then Enter (a command line) or Ctrl+S (a submission).
  void enter(const std::string& text) {
    send_text(text);
    send_keys({"Enter"});
  }
  void submit(const std::string& text) {
    send_text(text);
    send_keys({"C-s"});
  }
  void paste(const std::string& text);
  void resize(int cols, int rows);
  std::string capture(bool with_escapes = false);
  std::string format(const std::string& fmt);
  // Polls every 30 ms; throws std::runtime_error with the last capture when the time runs out.
  void wait_for_text(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void wait_for(const std::function<bool()>& predicate,
                std::chrono::milliseconds timeout = std::chrono::seconds(5),
                const std::string& what = "condition");
  void wait_dead(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // "N" for an exit code, "signal N" for a signal; empty while the pane lives.
  std::string exit_status();
  int pane_pid();
  // tmux with the session's socket; throws when tmux fails.
  std::string tmux(std::vector<std::string> args);

 private:
  std::filesystem::path dir_;
  std::string socket_;
  bool started_ = false;
};

}  // namespace velkor::e2e
