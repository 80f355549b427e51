// The billing and project-settings commands in the real program, in tmux at 120x40 against the
// emulator program: the checkout page completed by the checkout browser script.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/support/velkor_session.hpp"
#include "platform/text/text.hpp"

namespace fs = std::filesystem;
// The fixture, its helpers and the style names.
using namespace velkor::e2e;

namespace {

// The steps share one account and depend on their order: the balance starts at $50.00, the $25
// payment makes it $75.00, the $10 credit code makes it $85.00, and /usage must then show that
// same $85.00. A step added between them changes every later figure.
TEST(BillingE2E, FundsCheckoutRedeemUsageAndAutoCharge) {
  VelkorSession p;
  // The code is registered in lower case and redeemed below in upper case, so the first redemption
  // also shows that letter case does not matter. With one use allowed, the second attempt has to
  // be refused.
  p.backend.control("POST", "credit-codes", R"({"code": "welcome-10", "amount": 10.0, "uses": 1})");
  const fs::path browser_log = p.files.dir() / "browser.log";
  const Json user = p.start_logged_in(
      {{"VELKOR_DEV_ENV", "true"},
       {"BROWSER", (velkor::e2e::source_dir() / "tests/support/checkout_browser.sh").string()},
       {"CHECKOUT_BROWSER_COMPLETE", "1"},
       {"CHECKOUT_BROWSER_LOG", browser_log.string()}},
      50.0, "");
  const std::string uid = user.at("uid");

  // One case for each way the amount can be wrong: missing, not a number, and a valid number under
  // the minimum (1 is less than 5).
  for (const auto& [line, refusal] : std::vector<std::pair<std::string, std::string>>{
           {"/add-funds", "Error: /add-funds command requires an amount."},
           {"/add-funds abc",
            "Invalid amount. Please enter a positive numeric value for the funds to add."},
           {"/add-funds 1", "Minimum payment allowed is $5.00."}}) {
    SCOPED_TRACE(line);
    p.expect_command_mode();
    p.enter(line);
    p.wait_new(refusal);
    EXPECT_EQ(p.style_of(refusal), RED);
  }

  // The checkout page, opened and completed by the browser script, saves a card.
  p.expect_command_mode();
  p.enter("/payment-details");
  p.wait_new("If the Stripe page didn't automatically open, please click the link below:");
  p.wait_new("/__emulator/checkout/cs_");
  p.wait_new("Note: By default, the app automatically takes a payment of $10");
  p.wait_new("You can also use /add-funds to add funds to your account.");
  // The link on the screen does not prove that a card was saved, so the test polls the billing
  // document until the payment method appears. The payment below is asked for after that.
  p.tmux().wait_for(
      [&] {
        return p.backend.get("documents/billing/" + uid)
            .at("fields")
            .contains("stripe_payment_method_id");
      },
      std::chrono::seconds(30), "the saved card");
  // A prefix is compared because the part of the address after cs_ is not known to the test.
  const std::string opened = slurp(browser_log);
  EXPECT_TRUE(
      opened.starts_with("1\t" + p.backend.env.at("VELKOR_SITE_URL") + "/__emulator/checkout/cs_"))
      << opened;

  p.expect_command_mode();
  p.enter("/add-funds 25");
  p.wait_new(
      "Payment of $25.00 has been processed successfully! Your current balance is now: $75.00");
  // Exactly one payment: saving the card charged nothing, and /add-funds charged once.
  EXPECT_EQ(p.backend.get("state").at("payments").size(), 1u);

  p.expect_command_mode();
  p.enter("/redeem WELCOME-10");
  p.wait_new("Success! Credit code redeemed. Your balance is now: $85.00");
  p.expect_command_mode();
  p.enter("/redeem WELCOME-10");
  p.wait_new("Redemption failed: Code already used");
  EXPECT_EQ(p.style_of("Redemption failed: Code already used"), RED);

  p.expect_command_mode();
  p.enter("/usage");
  p.wait_new("Current Balance: $85.00");
  std::string usage = p.since_mark();
  // Each search begins where the previous row was found, so the rows must appear in this order and
  // not merely somewhere in the output.
  std::size_t at = 0;
  for (const char* row :
       {"Session Stats:", "Input tokens: 0.00k", "Output tokens: 0.00k", "Cost: $0.00",
        "Est. Savings:", "Developer time: 0h 0m", "Current Balance: $85.00"}) {
    const auto found = usage.find(row, at);
    ASSERT_NE(found, std::string::npos) << row << "\n" << usage;
    at = found;
  }
  EXPECT_EQ(p.style_of("$85.00"), GREEN);

  p.expect_command_mode();
  p.enter("/auto-charge on 15 5");
  p.wait_new("Auto-charge settings updated successfully:");
  p.wait_new("  Status: ON");
  p.wait_new("  Charge Amount: $15.00");
  p.wait_new("  Trigger Balance: $5.00");
  // The whole file is compared, which shows that the login section survives the update and that
  // the amounts typed as 15 and 5 are stored as 15.0 and 5.0.
  const std::string settings = slurp(p.settings());
  EXPECT_EQ(settings,
            "login:\n  auto: true\n  token: " + user.at("refresh_token").get<std::string>() +
                "\nbalance:\n  auto_charge: true\n  charge_amount: 15.0\n"
                "  trigger_balance: 5.0\n");
  // The file holds the refresh token, so its owner alone may read or write it.
  EXPECT_EQ(velkor::e2e::mode_of(p.settings()), 0600u);

  // The developer log never holds the whole credit code.
  const std::string log = velkor::platform::text::lower(p.log());
  // An empty log would pass the next check without proving anything. The log was lowered first, so
  // the code is found in whatever case it was written.
  EXPECT_FALSE(log.empty());
  EXPECT_EQ(log.find("welcome-10"), std::string::npos);
}

// The program is started without a login, so these commands have to work for a user who is not
// signed in. Their effects add up in one configuration file, which is compared at the end.
TEST(SettingsE2E, StageCommandsWriteTheProjectConfiguration) {
  VelkorSession p;
  p.start();
  // The order matters: /linting reads back what the first row saved, /testing off follows the
  // saved testing command, and the bare /dev-rate shows the 80 set just before it. The building
  // row also shows that an argument with a space is quoted again when it is printed.
  for (const auto& [line, shown] : std::vector<std::pair<std::string, std::string>>{
           {R"(/linting set "ruff check ." "ruff check --fix .")",
            "Saved linting commands and enabled linting."},
           {"/linting", "  fix    : ruff check --fix ."},
           {R"(/building set make -j4 "CFLAGS=-O2 -g")",
            "Saved building command: make -j4 'CFLAGS=-O2 -g'"},
           {"/testing set make test", "Saved testing command: make test"},
           {"/testing off", "Testing disabled."},
           {"/auto-commit on", "Auto-commit setting updated to ON"},
           {"/dev-rate 80", "Developer rate set to $80.00/h."},
           {"/dev-rate", "Developer rate: $80/h"}}) {
    SCOPED_TRACE(line);
    p.expect_command_mode();
    p.enter(line);
    p.wait_new(shown);
  }
  // The comparison is on the raw text, so key order and spacing count as well as the values.
  EXPECT_EQ(slurp(p.project / ".velkor" / "config.json"),
            slurp(velkor::e2e::source_dir() / "tests/e2e/commands/project_config.golden"));
}

}  // namespace
