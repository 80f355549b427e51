#pragma once
// A recording stand-in for the application. Extend it (not copies of it) as App grows.

#include <string>
#include <string_view>
#include <vector>

#include "platform/tui/tui.hpp"
#include "velkor/env.hpp"

namespace velkor::testing {

class FakeApp : public env::App {
 public:
  struct Print {
    std::string text;
    std::string style;
    bool operator==(const Print&) const = default;
  };

  void print(std::string_view text, std::string_view style = "default") override {
    prints.push_back({std::string(text), std::string(style)});
  }

  // Styled prints, kept whole (spans and styles) in `styled`.
  void print(const platform::tui::StyledText& text) override { styled.push_back(text); }

  std::vector<Print> prints;
  std::vector<platform::tui::StyledText> styled;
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
