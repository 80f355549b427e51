#pragma once
// A Velkor on the headless terminal, in a temporary project and home, with every service address
// on a closed local port (nothing leaves the machine).

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "platform/tui/testing.hpp"
#include "support/background_tasks.hpp"
#include "support/temp_project.hpp"
#include "velkor/app/velkor.hpp"
#include "velkor/core/app.hpp"
#include "velkor/utils/background_tasks.hpp"

namespace velkor::testing {

inline void point_services_at_closed_port() {
  for (const char* name :
       {"VELKOR_SITE_URL", "VELKOR_PACKAGE_INDEX_URL", "VELKOR_FUNCTIONS_BASE_URL"})
    ::setenv(name, "http://127.0.0.1:1", 1);
  ::setenv("FIREBASE_AUTH_EMULATOR_HOST", "127.0.0.1:1", 1);
}

struct ShellFixture {
  explicit ShellFixture(::velkor::velkor::Options options = quiet_options(),
                        bool own_project = true) {
    if (own_project) project.emplace();
    point_services_at_closed_port();
    app = std::make_unique<::velkor::velkor::Velkor>(nlohmann::ordered_json::object(),
                                                     std::move(options));
    env::register_app(app.get());
    screen = std::make_unique<platform::tui::testing::Headless>(*app, 120, 40);
  }
  ~ShellFixture() {
    // Start-up work still in flight (README download, update check) ends before the app goes,
    // so no coroutine is left suspended when the test ends.
    utils::cancel_background_tasks();
    drain_tasks(*screen);
    screen.reset();
    env::register_app(nullptr);
  }
  static ::velkor::velkor::Options quiet_options() {
    ::velkor::velkor::Options o;
    o.tips = std::vector<std::string>{};
    o.new_features = std::vector<std::string>{};
    return o;
  }
  std::string screen_text() const {
    std::string all;
    for (const auto& r : screen->rows()) all += r + "\n";
    return all;
  }

  std::optional<TempProject> project;
  std::unique_ptr<::velkor::velkor::Velkor> app;
  std::unique_ptr<platform::tui::testing::Headless> screen;
};

}  // namespace velkor::testing
