#pragma once
// What the command tests share: the output pane's record as comparable pieces, a signed-in user
// on the in-process emulator, and waits for the events and tasks a command leaves running.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/runtime.hpp"
#include "platform/text/text.hpp"
#include "platform/tui/tui.hpp"
#include "support/background_tasks.hpp"
#include "support/emulator/emulator_backend.hpp"
#include "support/emulator/emulator_fixture.hpp"
#include "support/fake_app.hpp"
#include "support/sign_in_fields.hpp"
#include "support/temp_project.hpp"

namespace velkor::testing {

// One piece of a printed entry: its text and its style's name ("" for none). A plain print is one
// piece; a styled print gives one piece per span (a link gives its "blue" and its "link <url>").
using Piece = std::pair<std::string, std::string>;
using Pieces = std::vector<Piece>;

inline std::string style_name(const platform::tui::Style& style) {
  if (style.link) return "link " + *style.link;
  for (const char* name :
       {"default", "red", "green", "yellow", "blue", "bold", "bold green", "white"}) {
    if (style == platform::tui::parse_style(name)) return name;
  }
  return "?";
}

inline Pieces pieces_of(const FakeApp::Entry& entry) {
  if (!entry.styled) return {{entry.text, entry.style}};
  const auto& cps = entry.styled->code_points();
  auto utf8 = [&](std::size_t from, std::size_t to) {
    return platform::text::encode_utf8(cps.substr(from, to - from));
  };
  Pieces out;
  std::size_t covered = 0;
  for (const auto& span : entry.styled->spans()) {
    if (span.start > covered) out.emplace_back(utf8(covered, span.start), "");
    out.emplace_back(utf8(span.start, span.end), style_name(span.style));
    covered = std::max(covered, span.end);
  }
  if (covered < cps.size()) out.emplace_back(utf8(covered, cps.size()), "");
  return out;
}

inline std::vector<Pieces> printed(const FakeApp& app) {
  std::vector<Pieces> out;
  for (const auto& e : app.entries) out.push_back(pieces_of(e));
  return out;
}

// A plain print as the record shows it.
inline Pieces line(std::string text, std::string style = "default") {
  return {{std::move(text), std::move(style)}};
}

// The analytics events the emulator received: name, params and user id (null when none).
inline nlohmann::ordered_json analytics_events() {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : emulator_requests("functions.analytics")) {
    const auto& p = r["payload"];
    if (!p.is_object()) continue;
    for (const auto& e : p["events"]) {
      out.push_back({{"name", e["name"]},
                     {"params", e.value("params", nlohmann::ordered_json::object())},
                     {"user_id", p.value("user_id", nlohmann::ordered_json())}});
    }
  }
  return out;
}

// A signed-in user "u1" on the emulator, in a temporary project folder that is also HOME.
class SignedInCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { use_emulator(); }
  void SetUp() override {
    reset_emulator();
    sign_in({{"balance", 50.0}});
  }
  void TearDown() override { drain_tasks(); }

  // A fresh user u1 with this billing document (null: none).
  void sign_in(const nlohmann::ordered_json& billing) {
    nlohmann::ordered_json spec = {{"uid", "u1"}, {"email", "a@b.c"}};
    if (!billing.is_null()) spec["billing"] = billing;
    user = emulator().add_user(spec);
    velkor::testing::set_user_id(app, "u1");
    velkor::testing::set_user_email(app, "a@b.c");
    velkor::testing::set_id_token(app, user.at("id_token").get<std::string>());
    velkor::testing::set_refresh_token(app, user.at("refresh_token").get<std::string>());
  }
  // The box calls expected after a command that disabled the box with `busy`.
  std::vector<FakeApp::BoxCall> box_around(const std::string& busy) const {
    return {{"disable_input(" + busy + ")", 0}, {"enable_input()", app.entries.size()}};
  }

  TempProject project;
  FakeApp app;
  ScopedApp scoped{app};
  nlohmann::ordered_json user;
};

// A signed-in command that opens a checkout page: the browser is the checkout script, which
// records each address it is given in browser.log (and completes the checkout when
// CHECKOUT_BROWSER_COMPLETE is set).
class CheckoutCommand : public SignedInCommand {
 protected:
  void SetUp() override {
    SignedInCommand::SetUp();
    browser_log = (project.root() / "browser.log").string();
    ::setenv("BROWSER",
             (std::string(std::getenv("VELKOR_SOURCE_DIR")) + "/tests/support/checkout_browser.sh")
                 .c_str(),
             1);
    ::setenv("CHECKOUT_BROWSER_LOG", browser_log.c_str(), 1);
  }
  void TearDown() override {
    SignedInCommand::TearDown();
    ::unsetenv("BROWSER");
    ::unsetenv("CHECKOUT_BROWSER_LOG");
    ::unsetenv("CHECKOUT_BROWSER_COMPLETE");
  }
  std::string browser_calls() const { return TempProject::read(browser_log); }

  std::string browser_log;
};

}  // namespace velkor::testing
