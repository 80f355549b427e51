// /usage: the session block, the savings at the developer rate of the project configuration and
// the coloured balance read from the emulator.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "command_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/sign_in_fields.hpp"
#include "velkor/command_handlers/cmd_usage.hpp"

namespace rt = velkor::platform::runtime;
namespace vt = velkor::testing;
using velkor::command_handlers::cmd_usage::cmd_usage;
using Json = nlohmann::ordered_json;
using vt::line;
using vt::Pieces;

namespace {

// Each case goes through the real command against the emulator: `run` rebuilds the user, the
// project configuration and the usage counters, awaits `cmd_usage`, and the test compares the
// printed entries with those `report` builds. Numbers go in raw as Figures and are expected back
// as the text in Shown, so rounding, separators and colours are spelled out in the table instead
// of being computed a second time. App and project folder live through all cases of a test, so
// `run` has to clear what the case before left.
struct Figures {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  double cost = 0;
  double hours = 0;
  std::string rate_config = {};  // config.json text, empty for none
  Json balance = nullptr;        // null: no billing document
};

struct Shown {
  std::string input, output, cost, time, saved, rate, balance, color;
};

// The eight entries in print order. Developer cost and balance are styled prints compared span by
// span, so a colour on the wrong part fails; the balance label has an empty style because no span
// covers it.
std::vector<Pieces> report(const Shown& s) {
  return {
      line("\nSession Stats:", "bold"),
      line("  Input tokens: " + s.input + "k"),
      line("  Output tokens: " + s.output + "k"),
      line("  Cost: $" + s.cost),
      line("\nEst. Savings:", "bold"),
      line("  Developer time: " + s.time),
      {{"  Developer cost: ", "white"},
       {"$" + s.saved, "bold green"},
       {" [$" + s.rate + "/h]", "white"}},
      {{"\nCurrent Balance: ", ""}, {s.balance, s.color}},
  };
}

class Usage : public vt::SignedInCommand {
 protected:
  void run(const Figures& f) {
    vt::reset_emulator();
    // A null balance has to become a null document, not {"balance": null}: `sign_in` leaves the
    // billing key out only for null itself.
    sign_in(f.balance.is_null() ? Json() : Json{{"balance", f.balance}});
    // Without this, the rate written by one case would still apply to a later case that has no
    // configuration and expects the default of 100.
    std::filesystem::remove_all(project.root() / ".velkor");
    if (!f.rate_config.empty()) {
      std::filesystem::create_directories(project.root() / ".velkor");
      vt::TempProject::write(project.root() / ".velkor" / "config.json", f.rate_config);
    }
    app.set_usage_for_test({f.input_tokens, f.output_tokens, f.cost, f.hours});
    // Cleared right before the command, since `box_around` expects the box to be disabled at entry
    // 0.
    app.entries.clear();
    app.box_calls.clear();
    rt::run_until_complete(cmd_usage(app));
  }
};

TEST_F(Usage, CountersRatesAndBalanceColours) {
  struct Case {
    Figures figures;
    Shown shown;
  };
  // Tokens are shown in thousands: 1234 gives 1.23k and 1234567 gives 1,234.57k. 2.5 hours at 62.5
  // save 156.25. A whole rate prints without decimals (100.0 as 100), a broken one with two
  // (62.50). The balances bracket the colour changes: 7.5 is green, 5.0 and 3.0 are yellow, 2.0
  // and below red.
  const std::vector<Case> cases = {
      {{.balance = 50.0}, {"0.00", "0.00", "0.00", "0h 0m", "0.00", "100", "$50.00", "green"}},
      {{.input_tokens = 1234, .output_tokens = 1234567, .cost = 1234.5, .balance = 7.5},
       {"1.23", "1,234.57", "1,234.50", "0h 0m", "0.00", "100", "$7.50", "green"}},
      {{.hours = 2.5, .rate_config = R"({"dev_rate": 62.5})", .balance = 5.0},
       {"0.00", "0.00", "0.00", "2h 30m", "156.25", "62.50", "$5.00", "yellow"}},
      {{.hours = 1, .rate_config = R"({"dev_rate": 100.0})", .balance = 3.0},
       {"0.00", "0.00", "0.00", "1h 0m", "100.00", "100", "$3.00", "yellow"}},
      {{.balance = 2.0}, {"0.00", "0.00", "0.00", "0h 0m", "0.00", "100", "$2.00", "red"}},
      {{.balance = 0.0}, {"0.00", "0.00", "0.00", "0h 0m", "0.00", "100", "$0.00", "red"}},
      {{.balance = -3.5}, {"0.00", "0.00", "0.00", "0h 0m", "0.00", "100", "$-3.50", "red"}},
      {{.balance = 1234.5}, {"0.00", "0.00", "0.00", "0h 0m", "0.00", "100", "$1,234.50", "green"}},
  };
  for (const auto& c : cases) {
    run(c.figures);
    EXPECT_EQ(vt::printed(app), report(c.shown)) << c.figures.balance.dump();
    EXPECT_EQ(app.box_calls, box_around("Getting usage data"));
  }
}

TEST_F(Usage, MissingBillingDocumentShowsUnavailableAndWarns) {
  vt::LogCapture logs;
  // With `balance` left out, u1 exists without a billing document. The session and savings parts
  // must still come out in full; only the last entry changes.
  run({.hours = 2.5, .rate_config = R"({"dev_rate": 62.5})"});
  EXPECT_EQ(vt::printed(app),
            report({"0.00", "0.00", "0.00", "2h 30m", "156.25", "62.50", "(unavailable)", "red"}));
  EXPECT_NE(logs.text().find("[WARNING] Could not display balance for user u1 in /usage command as "
                             "retrieval failed."),
            std::string::npos)
      << logs.text();
  EXPECT_EQ(app.box_calls, box_around("Getting usage data"));
}

TEST_F(Usage, FailedRefreshNamesNoUser) {
  vt::LogCapture logs;
  vt::reset_emulator();
  sign_in({{"balance", 9.0}});
  velkor::testing::set_id_token(
      app, vt::emulator().new_id_token("u1", 60).at("id_token").get<std::string>());
  // Revoked after the token was issued, so the balance of 9 stays unread although its document
  // exists.
  vt::emulator().revoke("u1");
  rt::run_until_complete(cmd_usage(app));
  // One more than the eight of `report`. Only the last entry is compared, and the assertion guards
  // the `back()` calls below.
  ASSERT_EQ(app.entries.size(), 9u);
  EXPECT_EQ(vt::printed(app).back(),
            (Pieces{{"\nCurrent Balance: ", ""}, {"(unavailable)", "red"}}));
  EXPECT_NE(logs.text().find("Could not display balance for user None in /usage command"),
            std::string::npos);
  EXPECT_EQ(app.box_calls.back().call, "enable_input()");
}

}  // namespace
