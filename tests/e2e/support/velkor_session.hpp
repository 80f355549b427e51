#pragma once
// The real velkor program in tmux against the emulator program: HOME is the session's temporary
// folder and the working directory an empty project folder inside it.
//
//   VelkorSession s;                       // the emulator is up; s.project exists
//   s.sign_in();                           // optional: a signed-in user with credit
//   s.start();                             // velkor, until its welcome text shows
//   s.command("/init");                    // text + Enter
//   s.submit("a goal");                    // text + Ctrl+S

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/backend.hpp"
#include "e2e/support/tmux_harness.hpp"

namespace velkor::e2e {

// Writes `text` to `path`, making its folders.
inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A project as /init leaves it (its config and an empty summaries store) with one file,
// hello.txt, holding `hello`.
inline void write_initialised_project(const std::filesystem::path& project,
                                      const std::string& hello) {
  write_file(project / ".velkor/config.json",
             R"({"ignore": ["**/.git", ".velkor"], "dev_rate": 80})");
  write_file(project / ".velkor/codebase_summaries.db", "");
  write_file(project / "hello.txt", hello);
}

struct VelkorSession {
  VelkorSession() : backend(tmux.dir()), project(tmux.dir() / "project") {
    std::filesystem::create_directories(project);
  }
  // argv in the project with the emulator's variables, 120x40, until the welcome text shows.
  void start(const std::vector<std::string>& argv = {velkor_bin()}) {
    tmux.start(argv, backend.pane_in(project));
    tmux.wait_for_text("Enter /help for instructions.", std::chrono::seconds(10));
    if (signed_in_)
      tmux.wait_for_text("You've been successfully logged in as ", std::chrono::seconds(10));
  }
  // A user with credit, whom the program signs in at start (start() waits for that).
  void sign_in(double balance = 50.0) {
    backend.sign_in(tmux.dir(), balance);
    signed_in_ = true;
  }
  void command(const std::string& text) { tmux.enter(text); }
  void submit(const std::string& text) { tmux.submit(text); }
  // Waits for `text` on the screen; the program runs full-screen, so the screen is all there is.
  void wait_for(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    tmux.wait_for_text(text, timeout);
  }

  // The base colour name ("green", "yellow", ...) that the screen's last `text` is drawn in, or ""
  // for the default colour: the foreground left by the escapes before it on its line.
  std::string color_of(const std::string& text) {
    static const char* const names[] = {"black", "red",     "green", "yellow",
                                        "blue",  "magenta", "cyan",  "white"};
    const std::string screen = tmux.capture(true);
    const std::size_t at = screen.rfind(text);
    if (at == std::string::npos) return "(not on the screen)";
    const std::size_t line = screen.rfind('\n', at);
    std::string color;
    for (std::size_t i = line == std::string::npos ? 0 : line; i < at; ++i) {
      if (screen.compare(i, 2, "\x1b[") != 0) continue;
      const std::size_t end = screen.find('m', i);
      if (end == std::string::npos || end > at) break;
      std::vector<int> params;
      std::stringstream list(screen.substr(i + 2, end - i - 2));
      for (std::string p; std::getline(list, p, ';');)
        params.push_back(p.empty() ? 0 : std::stoi(p));
      for (std::size_t k = 0; k < params.size(); ++k) {
        const int n = params[k];
        if (n == 38 || n == 48) {  // an extended colour has no base name
          if (n == 38) color = "(extended)";
          k += k + 1 < params.size() && params[k + 1] == 5 ? 2 : 4;
          continue;
        }
        if (n == 0 || n == 39) color.clear();
        if (n >= 30 && n <= 37) color = names[n - 30];
        if (n >= 90 && n <= 97) color = names[n - 90];
      }
      i = end;
    }
    return color;
  }

  TmuxSession tmux;
  Backend backend;
  std::filesystem::path project;

 private:
  bool signed_in_ = false;
};

}  // namespace velkor::e2e
