#pragma once
// A recording stand-in for the application. Extend it (not copies of it) as App grows.

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/async.hpp"
#include "platform/runtime/errors.hpp"
#include "platform/runtime/future.hpp"

#include "platform/runtime/runtime.hpp"
#include "platform/tui/tui.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/enums.hpp"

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
    if (fail_print_on && text == *fail_print_on)
      throw platform::runtime::RuntimeError("print failed: " + std::string(text));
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
  platform::runtime::Async<std::string> get_choice(
      std::vector<std::string> keys = {},
      std::optional<std::string> unanswerable_reason = std::nullopt) override {
    choice_keys.push_back(keys);
    if (on_choice) on_choice();
    if (choices.empty())
      co_return co_await App::get_choice(std::move(keys), std::move(unanswerable_reason));
    std::string answer = choices.front();
    choices.pop_front();
    if (answer == "cancel") throw platform::runtime::Cancelled{};
    co_return answer;
  }
  void disable_input(std::string_view custom_message = "Working") override {
    busy_messages.emplace_back(custom_message);
    box_calls.push_back({"disable_input(" + std::string(custom_message) + ")", entries.size()});
  }
  void enable_input() override {
    ++enable_calls;
    box_calls.push_back({"enable_input()", entries.size()});
  }

  // Recorded only: nothing stops and no terminal is restored.
  void request_exit(int status, std::vector<std::string> stderr_lines = {}) override {
    exit_requests.push_back({status, std::move(stderr_lines)});
  }
  void write_stderr_line(std::string text) override { stderr_lines.push_back(std::move(text)); }

  void clear_input() override { box_calls.push_back({"clear_input()", entries.size()}); }
  // Kept apart from box_calls: the texts handed back to the box, in order.
  void set_input_text(std::string_view text) override { input_texts.emplace_back(text); }
  // The busy line's tool actions, none included, in order.
  void show_activity(std::optional<std::string> activity) override {
    activities.push_back(std::move(activity));
  }

  // Records the input mode in force, then answers with the next scripted text ("cancel" throws
  // Cancelled, as Ctrl+R does); the mode returns to COMMAND except in chat input. With no answer
  // left the wait stays pending on a real input future, which the test resolves or cancels (or
  // cancels the task that waits). `inputs` is a second script, read once `answers` is used up.
  platform::runtime::Async<std::string> wait_for_input() override {
    wait_modes.push_back(input_mode);
    if (answers.empty() && !inputs.empty()) {
      answers.push_back(inputs.front());
      inputs.pop_front();
    }
    if (answers.empty()) {
      input_future.emplace();
      platform::runtime::Future<std::string> future = *input_future;
      co_return co_await future.wait();
    }
    std::string answer = answers.front();
    answers.pop_front();
    if (answer == "cancel") throw platform::runtime::Cancelled{};
    // As the input box does: a submitted answer ends the prompt's mode, but chat input stays.
    if (input_mode != enums::InputMode::CHAT) leave_prompt();
    co_return answer;
  }

  std::vector<Print> prints;
  // A print of exactly this text raises RuntimeError "print failed: <text>" instead.
  std::optional<std::string> fail_print_on;
  struct ExitRequest {
    int status = 0;
    std::vector<std::string> stderr_lines;
    bool operator==(const ExitRequest&) const = default;
  };
  std::vector<ExitRequest> exit_requests;
  // write_stderr_line's texts, without the newline the sink adds.
  std::vector<std::string> stderr_lines;
  std::vector<platform::tui::StyledText> styled;
  // Both kinds of print, in the order they came.
  std::vector<Entry> entries;
  std::deque<std::string> choices;
  // Runs at each get_choice, before it answers (a user editing files at the prompt).
  std::function<void()> on_choice;
  std::deque<std::string> inputs;
  std::vector<std::vector<std::string>> choice_keys;
  std::vector<std::string> busy_messages;
  std::vector<std::string> input_texts;
  std::vector<std::optional<std::string>> activities;
  int enable_calls = 0;
  std::deque<std::string> answers;
  std::vector<enums::InputMode> wait_modes;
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
