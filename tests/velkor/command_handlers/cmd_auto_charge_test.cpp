// /auto-charge with a temporary HOME: every refusal, the values written as floats in the YAML
// settings file (the stored token kept, mode 0600), and failed saves that lose nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_app.hpp"
#include "support/temp_project.hpp"
#include "velkor/command_handlers/cmd_auto_charge.hpp"
#include "velkor/core/settings.hpp"
#include "velkor/utils/app_settings.hpp"

namespace vt = velkor::testing;
using velkor::command_handlers::cmd_auto_charge::cmd_auto_charge;
using Json = nlohmann::ordered_json;
using Words = std::vector<std::string>;

namespace {

const std::string USAGE = "Usage: /auto-charge <on|off> [charge_amount trigger_balance]";

// Fixture with a loaded configuration and no settings file yet, so the existence of the file shows
// whether a command saved. The command is called directly and finishes before run returns, with no
// event loop involved.
class AutoCharge : public ::testing::Test {
 protected:
  void SetUp() override {
    // The token and the note are not touched by the command; they are there to show that a save
    // writes back the whole configuration and not just the fields it changes.
    app.app_config = Json{
        {"login", {{"auto", true}, {"token", "tok"}}},
        {"balance",
         {{"auto_charge", true}, {"charge_amount", 10}, {"trigger_balance", 2}, {"note", "kept"}}}};
  }
  // Clears earlier messages first, so the returned list holds the output of this call alone.
  std::vector<vt::FakeApp::Print> run(const std::optional<Words>& words) {
    app.prints.clear();
    cmd_auto_charge(app, words);
    return app.prints;
  }
  std::filesystem::path settings() const {
    return project.root() / std::string(velkor::env::APP_CONFIG_FILE);
  }
  static std::vector<vt::FakeApp::Print> red(const std::string& text) { return {{text, "red"}}; }
  // Takes the amounts as finished text, so a test states the two decimals itself and does not
  // repeat the formatting under test.
  static std::vector<vt::FakeApp::Print> summary(const char* status, const char* charge,
                                                 const char* trigger) {
    return {{"\nAuto-charge settings updated successfully:", "green"},
            {std::string("  Status: ") + status, "default"},
            {std::string("  Charge Amount: $") + charge, "default"},
            {std::string("  Trigger Balance: $") + trigger, "default"}};
  }

  // Members are built in this order and destroyed in reverse: the temporary project outlives the
  // app, and scoped, which is given app, goes first.
  vt::TempProject project;
  vt::FakeApp app;
  vt::ScopedApp scoped{app};
};

TEST_F(AutoCharge, RefusalsChangeNothing) {
  struct Case {
    std::optional<Words> words;
    std::string message;
  };
  // The rows also fix the order of the checks: status, number of words, charge amount, then
  // trigger balance. With "4.99" and "x" the charge minimum is reported, so it is tested before
  // the trigger is even parsed. The status is lowercased before it is quoted back, which is why
  // "MAYBE" appears as 'maybe'.
  const std::vector<Case> cases = {
      {std::nullopt, "\nError: Missing <on|off> parameter. " + USAGE},
      {Words{}, "\nError: Missing <on|off> parameter. " + USAGE},
      {Words{"maybe", "10", "2"},
       "\nError: Invalid status 'maybe'. Must be 'on' or 'off'. " + USAGE},
      {Words{"MAYBE"}, "\nError: Invalid status 'maybe'. Must be 'on' or 'off'. " + USAGE},
      {Words{"on", "15"},
       "\nError: Charge amount and trigger balance must be provided together or not at all. " +
           USAGE},
      {Words{"on", "15", "5", "1"},
       "\nError: Charge amount and trigger balance must be provided together or not at all. " +
           USAGE},
      {Words{"on", "ten", "two"},
       "\nError: Invalid charge amount 'ten'. Must be a number. " + USAGE},
      {Words{"on", "$10", "2"}, "\nError: Invalid charge amount '$10'. Must be a number. " + USAGE},
      {Words{"on", "1,000", "2"},
       "\nError: Invalid charge amount '1,000'. Must be a number. " + USAGE},
      {Words{"on", "1e999", "2"},
       "\nError: Invalid charge amount '1e999'. Must be a number. " + USAGE},
      {Words{"on", "nan", "2"}, "\nError: Invalid charge amount 'nan'. Must be a number. " + USAGE},
      {Words{"on", "15", "two"},
       "\nError: Invalid trigger balance 'two'. Must be a number. " + USAGE},
      {Words{"on", "15", "inf"},
       "\nError: Invalid trigger balance 'inf'. Must be a number. " + USAGE},
      {Words{"on", "4.99", "x"}, "\nError: Charge amount must be at least $5.00."},
      {Words{"on", "15", "0.99"}, "\nError: Trigger balance must be at least $1.00."},
  };
  // The cases share one configuration, so a refusal that changed it would show at once in the
  // comparison after each run.
  const Json before = app.app_config;
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.words), red(c.message));
    EXPECT_EQ(app.app_config, before);
  }
  EXPECT_FALSE(std::filesystem::exists(settings()));
}

TEST_F(AutoCharge, SettingsThatCannotBeUsed) {
  const std::string file(velkor::env::APP_CONFIG_FILE);
  struct Case {
    Json config;
    std::string message;
  };
  // A missing balance section counts as not loaded, while one of the wrong type gets its own
  // message. Inside the section a boolean, null or non-finite text is refused as an amount. An
  // absent amount is no error, so a row can hold just the bad one.
  const std::vector<Case> cases = {
      {Json::object(), "\nError: Application configuration not loaded correctly."},
      {Json(), "\nError: Application configuration not loaded correctly."},
      {{{"login", {{"auto", true}}}}, "\nError: Application configuration not loaded correctly."},
      {{{"balance", "x"}}, "\nError: The balance section of " + file + " is not a mapping."},
      {{{"balance", Json::array()}},
       "\nError: The balance section of " + file + " is not a mapping."},
      {{{"balance", {{"charge_amount", "abc"}}}},
       "\nError: The stored charge_amount in " + file + " is not a number."},
      {{{"balance", {{"charge_amount", true}}}},
       "\nError: The stored charge_amount in " + file + " is not a number."},
      {{{"balance", {{"trigger_balance", "inf"}}}},
       "\nError: The stored trigger_balance in " + file + " is not a number."},
      {{{"balance", {{"trigger_balance", nullptr}}}},
       "\nError: The stored trigger_balance in " + file + " is not a number."},
  };
  for (const auto& c : cases) {
    app.app_config = c.config;
    // Checked before the parameters: also a bare command, and even new valid values.
    EXPECT_EQ(run(Words{}), red(c.message)) << c.config.dump();
    EXPECT_EQ(run(Words{"on", "15", "5"}), red(c.message)) << c.config.dump();
    // The command must not replace a damaged section with fresh values, even when the new ones are
    // valid.
    EXPECT_EQ(app.app_config, c.config);
  }
  EXPECT_FALSE(std::filesystem::exists(settings()));
}

TEST_F(AutoCharge, SavesFloatsAndKeepsTheRest) {
  EXPECT_EQ(run(Words{"off", "15", "5"}), summary("OFF", "15.00", "5.00"));
  const std::string yaml = vt::TempProject::read(settings());
  // The ordered JSON keeps its keys in place, so the file follows the order from SetUp. The whole
  // numbers 15 and 5 are written as 15.0 and 5.0, which keeps them floats when the file is read
  // again.
  EXPECT_EQ(yaml,
            "login:\n  auto: true\n  token: tok\nbalance:\n  auto_charge: false\n  charge_amount: "
            "15.0\n  trigger_balance: 5.0\n  note: kept\n");
  struct stat st{};
  ASSERT_EQ(::stat(settings().c_str(), &st), 0);
  // The file holds the login token, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(app.app_config["balance"]["charge_amount"], Json(15.0));
  // Needed besides the comparison above, because nlohmann JSON treats the integer 15 and the float
  // 15.0 as equal.
  EXPECT_TRUE(app.app_config["balance"]["charge_amount"].is_number_float());

  // ON keeps the current amounts, written back as floats.
  EXPECT_EQ(run(Words{"ON"}), summary("ON", "15.00", "5.00"));
  // Blanks around a number are ignored. The trigger of 1 here and the charge of 5 in the next line
  // sit exactly on the minimums, which are allowed. That next line also shows that a trigger above
  // the charge amount is accepted.
  EXPECT_EQ(run(Words{"on", " 7.5 ", "1"}), summary("ON", "7.50", "1.00"));
  EXPECT_EQ(run(Words{"on", "5", "1e2"}), summary("ON", "5.00", "100.00"));
  EXPECT_EQ(run(Words{"on", "1234.5", "1"}), summary("ON", "1234.50", "1.00"));
}

TEST_F(AutoCharge, DefaultsAndStoredTextsCountAsCurrentValues) {
  // With no amounts stored, 10.0 and 2.0 are used, and they are written into the configuration and
  // the file, not just shown.
  app.app_config = {{"balance", {{"auto_charge", true}}}};
  EXPECT_EQ(run(Words{"on"}), summary("ON", "10.00", "2.00"));
  EXPECT_EQ(app.app_config["balance"],
            Json({{"auto_charge", true}, {"charge_amount", 10.0}, {"trigger_balance", 2.0}}));
  EXPECT_NE(vt::TempProject::read(settings()).find("charge_amount: 10.0\n"), std::string::npos);
  // Amounts stored as text are parsed like typed ones, blanks included: " 12.5 " gives 12.50.
  app.app_config = {{"balance", {{"charge_amount", " 12.5 "}, {"trigger_balance", "3"}}}};
  EXPECT_EQ(run(Words{"off"}), summary("OFF", "12.50", "3.00"));
}

TEST_F(AutoCharge, FailedSaveKeepsTheFileAndSaysWhy) {
  const std::string file(velkor::env::APP_CONFIG_FILE);
  EXPECT_EQ(run(Words{"on", "15", "5"}), summary("ON", "15.00", "5.00"));
  // Reference copy for the failures below: a failed save must leave these exact bytes in place.
  const std::string saved = vt::TempProject::read(settings());

  // Writes blocked because the file could not be read at start.
  velkor::utils::block_app_config_writes(true);
  auto shown = run(Words{"off", "20", "6"});
  // Lifted before the assertions, since one of them can end the test early and would leave writes
  // blocked for later tests.
  velkor::utils::block_app_config_writes(false);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].style, "red");
  // rfind with position 0 matches at the start only, so this is a prefix check; the reason after
  // it is left open.
  EXPECT_EQ(shown[0].text.rfind("\nError saving configuration to " + file + ": ", 0), 0u)
      << shown[0].text;
  EXPECT_EQ(vt::TempProject::read(settings()), saved);
  // The new values stay in force in memory.
  EXPECT_EQ(app.app_config["balance"]["charge_amount"], Json(20.0));
  EXPECT_EQ(app.app_config["balance"]["auto_charge"], false);

  // A file size limit: the write fails, reads still work.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Only the soft limit is lowered. The hard limit keeps its old value, which is what allows the
  // process to raise the soft one again after the run.
  small.rlim_cur = 10;
  ::setrlimit(RLIMIT_FSIZE, &small);
  shown = run(Words{"on", "30", "7"});
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text.rfind(
                "\nError saving configuration to " + file + ": [Errno 27] File too large", 0),
            0u)
      << shown[0].text;
  // The old content has to survive complete, so the failed write must not have truncated the file
  // first.
  EXPECT_EQ(vt::TempProject::read(settings()), saved);
  EXPECT_EQ(app.app_config["balance"]["charge_amount"], Json(30.0));

  // A directory in the file's place.
  std::filesystem::remove(settings());
  // Unlike the size limit, this makes the target itself impossible to replace with a file. The
  // check accepts any error number but requires the directory to remain.
  std::filesystem::create_directory(settings());
  shown = run(Words{"on", "15", "5"});
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text.rfind("\nError saving configuration to " + file + ": [Errno ", 0), 0u)
      << shown[0].text;
  EXPECT_TRUE(std::filesystem::is_directory(settings()));
}

}  // namespace
