/*
 * MiniApp's compose builds a log and a container holding one Box, and that Box writes into the
 * app's own Record. A key leaves a trace in `box`, `own` or `app` according to how far it
 * travelled. Tests steer the path from outside, through `hook` on the box and `gate` on the app.
 */
#pragma once
// A miniature of the application's screen: its tree, its four style-sheet rules, a TextArea
// subclass that overrides only _on_key, and an async on_key. Records what each stage saw.
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/tui/tui.hpp"

namespace tui_test {

namespace tui = velkor::platform::tui;

inline constexpr const char* CSS = R"(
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

enum class Hook { NOTHING, PREVENT, STOP };

struct Record {
  std::vector<std::string> box, own, app, pastes;
};

class Box : public tui::TextArea {
 public:
  Box(std::string id, Record* rec) : TextArea(std::move(id)), rec_(rec) {}
  // The key is recorded before the hook acts, so `box` lists it even when it is then prevented or
  // stopped.
  void _on_key(tui::KeyEvent& ev) override {
    rec_->box.push_back(ev.key);
    if (hook == Hook::PREVENT) ev.prevent_default();
    if (hook == Hook::STOP) ev.stop();
  }
  // The base runs first, because only its result tells whether the key was used; a declined key is
  // missing from `own`.
  bool handle_key(tui::KeyEvent& ev) override {
    bool used = TextArea::handle_key(ev);
    if (used) rec_->own.push_back(ev.key);
    return used;
  }
  void _on_paste(tui::PasteEvent& ev) override { rec_->pastes.push_back(ev.text); }
  Hook hook = Hook::NOTHING;

 private:
  Record* rec_;
};

class MiniApp : public tui::App {
 public:
  MiniApp() : App(CSS) {}
  void compose(tui::Compose& c) override {
    c.add<tui::Log>("output-area");
    c.open<tui::Container>("input-container");
    // The box keeps a pointer to `rec`, so the app must not move while the box lives.
    input = &c.add<Box>("input", &rec);
    input->set_tab_behaviour(tui::TabBehaviour::INDENT);
    input->focus();
    c.close();
  }
  // The key is recorded before the wait, so a test sees its arrival while the handler is
  // suspended. `ev` is read again afterwards and must outlive the wait.
  velkor::platform::runtime::Async<void> on_key(tui::KeyEvent& ev) override {
    rec.app.push_back(ev.key);
    if (gate) co_await gate->wait();
    if (ev.key == "f9") throw velkor::platform::runtime::RuntimeError("boom");
  }
  tui::Log& log() { return query_one<tui::Log>("#output-area"); }

  Record rec;
  Box* input = nullptr;
  // Null means on_key runs through without suspending.
  velkor::platform::runtime::Event* gate = nullptr;
};

}  // namespace tui_test
