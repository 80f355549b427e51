#pragma once
// The analytics events the emulator received, each as "name", then ":reason" when the event has
// a reason and "@user" when it carries a user id; the start-up's own "vc_startup" left out.

#include <string>
#include <vector>

#include "support/emulator/emulator_fixture.hpp"

namespace velkor::testing {

inline std::vector<std::string> analytics_events() {
  std::vector<std::string> out;
  for (const auto& r : emulator_requests("functions.analytics")) {
    const auto& p = r["payload"];
    if (!p.is_object()) continue;
    std::string e = p["events"][0]["name"];
    if (e == "vc_startup") continue;
    if (p["events"][0]["params"].contains("reason"))
      e += ":" + p["events"][0]["params"]["reason"].get<std::string>();
    if (p.contains("user_id")) e += "@" + p["user_id"].get<std::string>();
    out.push_back(e);
  }
  return out;
}

}  // namespace velkor::testing
