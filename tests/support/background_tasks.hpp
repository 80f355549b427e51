#pragma once
// Waiting for the background tasks a command leaves running (the browser opener, analytics).

#include "platform/runtime/runtime.hpp"
#include "platform/tui/testing.hpp"
#include "velkor/utils/background_tasks.hpp"

namespace velkor::testing {

// Runs the loop until no background task is left, at most 10 s.
inline void drain_tasks() {
  for (int i = 0; i < 1000 && utils::background_tasks_running(); ++i)
    platform::runtime::run_until_complete(platform::runtime::sleep(0.01));
}

// The same through a headless screen, which also draws what the tasks printed.
inline void drain_tasks(platform::tui::testing::Headless& screen) {
  screen.advance_until([] { return !utils::background_tasks_running(); }, 10);
}

}  // namespace velkor::testing
