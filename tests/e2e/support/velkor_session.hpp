#pragma once
// The real velkor program in tmux against the emulator program: HOME is the session's temporary
// folder and the working directory an empty project folder inside it.
//
//   VelkorSession s;                       // the emulator is up; s.project exists
//   s.backend.sign_in(s.tmux.dir());       // optional: a signed-in user with credit
//   s.start();                             // velkor, until its welcome text shows
//   s.command("/init");                    // text + Enter
//   s.submit("a goal");                    // text + Ctrl+S

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/support/backend.hpp"
#include "e2e/support/tmux_harness.hpp"

namespace velkor::e2e {

// The program under test: VELKOR_BIN, or velkor beside the test program.
inline std::string velkor_bin() {
  if (const char* p = std::getenv("VELKOR_BIN")) return p;
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "velkor").string();
}

struct VelkorSession {
  VelkorSession() : backend(tmux.dir()), project(tmux.dir() / "project") {
    std::filesystem::create_directories(project);
  }
  // argv in the project with the emulator's variables, 120x40, until the welcome text shows.
  void start(const std::vector<std::string>& argv = {velkor_bin()}) {
    StartOptions o;
    o.cols = 120;
    o.rows = 40;
    o.env = backend.env;
    o.cwd = project.string();
    tmux.start(argv, o);
    tmux.wait_for_text("Enter /help for instructions.", std::chrono::seconds(10));
  }
  void command(const std::string& text) {
    tmux.send_text(text);
    tmux.send_keys({"Enter"});
  }
  void submit(const std::string& text) {
    tmux.send_text(text);
    tmux.send_keys({"C-s"});
  }
  // Waits for `text` on the screen; the program runs full-screen, so the screen is all there is.
  void wait_for(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    tmux.wait_for_text(text, timeout);
  }

  TmuxSession tmux;
  Backend backend;
  std::filesystem::path project;
};

}  // namespace velkor::e2e
