#pragma once
// A signed-in benchmark session on the binary's in-process emulator: a recording application
// with a fresh token, registered, and the logger silent. `fields` add to or replace the user's
// defaults (email bench@b.test, a token good for ten hours).

#include <nlohmann/json.hpp>

#include "platform/runtime/logging.hpp"
#include "support/emulator/emulator_backend.hpp"
#include "support/emulator/emulator_fixture.hpp"
#include "support/fake_app.hpp"
#include "support/sign_in_fields.hpp"
#include "velkor/core/app.hpp"

namespace velkor::testing {

struct SignedInBench {
  FakeApp app;
  nlohmann::ordered_json user;
  explicit SignedInBench(const nlohmann::ordered_json& fields = nlohmann::ordered_json::object()) {
    use_emulator();
    nlohmann::ordered_json wanted = {{"email", "bench@b.test"}, {"id_token_expires_in", 36000}};
    wanted.update(fields);
    user = emulator().add_user(wanted);
    velkor::testing::set_id_token(app, user.at("id_token"));
    velkor::testing::set_refresh_token(app, user.at("refresh_token"));
    velkor::testing::set_user_id(app, user.at("uid"));
    env::register_app(&app);
    platform::runtime::logging::set_off();
  }
};

}  // namespace velkor::testing
