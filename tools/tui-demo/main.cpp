// A fixture for the terminal layer's end-to-end tests: the application screen's tree and style
// sheet, a box that logs the keys it sees, and an application key handler that logs the rest.
//   F5 toggles the busy look, F6 writes Markdown, F7 a line of control characters, F9 throws.
//   --lines N fills the log with N entries first.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/runtime/runtime.hpp"
#include "platform/tui/tui.hpp"

namespace tui = velkor::platform::tui;
namespace rt = velkor::platform::runtime;

namespace {

// Runs a small terminal application that writes what it receives into its own log, where a test
// can read it. compose builds the log and the input box, and on_mount fills the log and ends with
// "ready". Keys seen by the box are logged with "box:", those reaching the application with
// "app:", so the log shows which handler ran.
constexpr const char* CSS = R"(
Screen {
    layout: vertical;
    background: #2f2f2f;
}
#output-area {
    width: 100%;
    color: #ffffff;
    padding: 1;
    overflow-x: hidden;
}
#input-container {
    width: 100%;
    background: #3f3f3f;
    padding: 1;
    height: auto;
    max-height: 12;
    overflow-y: auto;
}
TextArea {
    width: 100%;
    background: #2f2f2f;
    color: #ffffff;
    min-height: 1;
    max-height: 10;
    height: auto;
    border: none;
}
)";

constexpr const char* MARKDOWN_SAMPLE =
    "# Demo\n\nSome *emphasis*, **strong** and `code`.\n\n- one\n- two\n  - nested\n\n"
    "| a | b |\n|---|--:|\n| 1 | 22 |\n\n> quoted\n\n[link](https://example.com)\n";

class DemoInput : public tui::TextArea {
 public:
  using TextArea::TextArea;
  void _on_key(tui::KeyEvent& ev) override;
  void _on_paste(tui::PasteEvent& ev) override;
};

class Demo : public tui::App {
 public:
  explicit Demo(int lines) : App(CSS), lines_(lines) {}

  // What is added between open and close becomes a child of the container. The ids must match the
  // style sheet's selectors, and log looks up output-area by its id.
  void compose(tui::Compose& c) override {
    c.add<tui::Log>("output-area");
    c.open<tui::Container>("input-container");
    input = &c.add<DemoInput>("input");
    input->set_tab_behaviour(tui::TabBehaviour::INDENT);
    input->focus();
    c.close();
  }

  rt::Async<void> on_mount() override {
    for (int i = 0; i < lines_; ++i)
      log("entry " + std::to_string(i) + " of the demo log, some filler text");
    // Written after the filler, so its appearance means the log is complete.
    log("ready");
    co_return;
  }

  rt::Async<void> on_key(tui::KeyEvent& ev) override {
    // Logged before the key acts, so F9 leaves its entry before the throw.
    log("app: " + ev.key);
    if (ev.key == "f5") toggle_busy();
    if (ev.key == "f6") query_one<tui::Log>("#output-area").write_markdown(MARKDOWN_SAMPLE);
    if (ev.key == "f7")
      log("ctl: \x1b]2;pwned\x07 \x1b]52;c;SGVsbG8=\x07 \x1b[31mred\x9b \x7f end");
    if (ev.key == "f9") throw rt::RuntimeError("demo handler failed on F9");
    co_return;
  }

  void log(const std::string& s) { query_one<tui::Log>("#output-area").write(tui::StyledText(s)); }

  DemoInput* input = nullptr;

 private:
  void toggle_busy() {
    // Flipped first, since the lines below read the new state. A second press restores full
    // opacity and the sheet's own #2f2f2f, and gives the box the focus again.
    busy_ = !busy_;
    input->set_disabled(busy_);
    input->set_opacity(busy_ ? 0.5 : 1.0);
    input->set_background(busy_ ? "#404040" : "#2f2f2f");
    if (!busy_) input->focus();
  }
  int lines_;
  bool busy_ = false;
};

void DemoInput::_on_key(tui::KeyEvent& ev) {
  // The cast holds because main runs these boxes under a Demo and no other App.
  static_cast<Demo*>(app())->log("box: " + ev.key);
}

void DemoInput::_on_paste(tui::PasteEvent& ev) {
  // Counts newlines plus one: "a\nb" is 2 lines, and an empty paste is 1.
  std::size_t lines = 1;
  for (char c : ev.text) lines += c == '\n';
  static_cast<Demo*>(app())->log("paste: " + std::to_string(lines) + " lines");
}

}  // namespace

int main(int argc, char** argv) {
  int lines = 0;
  for (int i = 1; i < argc; ++i) {
    // atoi gives 0 for text that is not a number, which means no filler, as does a negative count.
    // Other arguments, and --lines without a value, are ignored.
    if (std::strcmp(argv[i], "--lines") == 0 && i + 1 < argc) lines = std::atoi(argv[++i]);
  }
  try {
    Demo demo(lines);
    return rt::run_until_complete(demo.run());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velkor-tui-demo: %s\n", e.what());
    return 1;
  }
}
