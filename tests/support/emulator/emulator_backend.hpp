#pragma once
// The backend client's settings pointed at the test binary's emulator, and scripted replies.

#include <string>

#include "support/emulator/emulator_fixture.hpp"
#include "velkor/backend/firebase_config.hpp"
#include "velkor/core/settings.hpp"

namespace velkor::testing {

// Starts the emulator if needed and points the backend settings at it (they are read again).
inline void use_emulator() {
  emulator();
  export_emulator_env();
  env::detail::reload_backend_settings();
  firebase_config::detail::reload();
}

// The next `times` requests of a route (0: until the rules are cleared) get this reply, after
// `delay_ms`. A text body is sent as it is, anything else as JSON.
inline void script_reply(const std::string& route, int status, const EmulatorJson& body,
                         int times = 1, double delay_ms = 0) {
  EmulatorJson reply = {{"status", status}};
  if (body.is_string())
    reply["body_text"] = body;
  else
    reply["body"] = body;
  emulator().add_rule(
      {{"match", {{"route", route}}}, {"times", times}, {"reply", reply}, {"delay_ms", delay_ms}});
}

}  // namespace velkor::testing
