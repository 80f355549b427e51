#pragma once
// A signed-in benchmark session on the binary's in-process emulator: a recording application
// with a fresh token, registered, and the logger silent.

#include <nlohmann/json.hpp>

#include "platform/runtime/logging.hpp"
#include "support/emulator/emulator_backend.hpp"
#include "support/emulator/emulator_fixture.hpp"
#include "support/fake_app.hpp"
#include "velkor/env.hpp"

namespace velkor::testing {

struct SignedInBench {
  FakeApp app;
  SignedInBench() {
    use_emulator();
    const nlohmann::ordered_json user =
        emulator().add_user({{"email", "bench@b.test"}, {"id_token_expires_in", 36000}});
    app.firebase_id_token = user.at("id_token");
    app.firebase_refresh_token = user.at("refresh_token");
    app.user_id = user.at("uid");
    env::register_app(&app);
    platform::runtime::logging::set_off();
  }
};

}  // namespace velkor::testing
