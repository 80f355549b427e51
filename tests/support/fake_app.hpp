#pragma once
// A recording stand-in for the application. Extend it (not copies of it) as App grows.

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/async.hpp"

#include "platform/tui/tui.hpp"
#include "velkor/env.hpp"

namespace velkor::testing {

class FakeApp : public env::App {
 public:
  using env::App::App;  // FakeApp(root): an application whose project root is given

  struct Print {
    std::string text;
    std::string style;
    bool operator==(const Print&) const = default;
  };

  // One entry of the output pane in print order: a plain print (text, style) or a styled one
  // (`styled` set; `text` and `style` empty, so that no test needs the terminal layer linked).
  struct Entry {
    std::string text;
    std::string style;
    std::optional<platform::tui::StyledText> styled;
  };

  void print(std::string_view text, std::string_view style = "default") override {
    prints.push_back({std::string(text), std::string(style)});
    entries.push_back({std::string(text), std::string(style), std::nullopt});
  }

  // Styled prints, kept whole (spans and styles) in `styled`.
  void print(const platform::tui::StyledText& text) override {
    styled.push_back(text);
    entries.push_back({"", "", text});
  }

  // Answers get_choice with the next scripted key; "cancel" throws Cancelled, as Ctrl+R does.
  // With no answer left it behaves as the base application.
  platform::runtime::Async<std::string> get_choice(std::vector<std::string> keys = {}) override {
    choice_keys.push_back(keys);
    if (choices.empty()) co_return co_await App::get_choice(std::move(keys));
    std::string answer = choices.front();
    choices.pop_front();
    if (answer == "cancel") throw platform::runtime::Cancelled{};
    co_return answer;
  }
  void disable_input(std::string_view custom_message = "Working") override {
    busy_messages.emplace_back(custom_message);
    box_calls.push_back({"disable_input(" + std::string(custom_message) + ")", entries.size()});
  }
  void enable_input() override { box_calls.push_back({"enable_input()", entries.size()}); }

  std::vector<Print> prints;
  std::vector<platform::tui::StyledText> styled;
  // Both kinds of print, in the order they came.
  std::vector<Entry> entries;
  std::deque<std::string> choices;
  std::vector<std::vector<std::string>> choice_keys;
  std::vector<std::string> busy_messages;
  // disable_input and enable_input in call order, each with the number of entries printed before
  // it, so a test can tell that the box came back after the last print.
  struct BoxCall {
    std::string call;
    std::size_t after_entries = 0;
    bool operator==(const BoxCall&) const = default;
  };
  std::vector<BoxCall> box_calls;
};

// Registers an application for the scope of a test, and unregisters it after.
class ScopedApp {
 public:
  explicit ScopedApp(env::App& app) { env::register_app(&app); }
  ~ScopedApp() { env::register_app(nullptr); }
  ScopedApp(const ScopedApp&) = delete;
  ScopedApp& operator=(const ScopedApp&) = delete;
};

}  // namespace velkor::testing
