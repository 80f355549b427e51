// The slash commands: the help screen and one look-up into a recording application, the project
// configuration's writer and reader, /logout's rewrite of the settings file, the billing commands
// against the in-process emulator, /feedback, the two settings commands on tmpfs and on the
// build's temporary folder, and the number parser they share.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/logging.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/text.hpp"
#include "support/background_tasks.hpp"
#include "support/bench_timing.hpp"
#include "support/emulator/emulator_backend.hpp"
#include "support/emulator/emulator_fixture.hpp"
#include "support/fake_app.hpp"
#include "support/program_main.hpp"
#include "support/sign_in_fields.hpp"
#include "support/temp_project.hpp"
#include "velkor/app/fixture.hpp"
#include "velkor/command_handlers/cmd_add_funds.hpp"
#include "velkor/command_handlers/cmd_auto_charge.hpp"
#include "velkor/command_handlers/cmd_feedback.hpp"
#include "velkor/command_handlers/cmd_goal.hpp"
#include "velkor/command_handlers/cmd_help.hpp"
#include "velkor/command_handlers/cmd_linting.hpp"
#include "velkor/command_handlers/cmd_logout.hpp"
#include "velkor/command_handlers/cmd_redeem.hpp"
#include "velkor/command_handlers/cmd_usage.hpp"
#include "velkor/utils/project_files.hpp"
#include "velkor/utils/rates.hpp"

namespace {

using velkor::testing::FakeApp;
using velkor::testing::ScopedApp;
using velkor::testing::TempProject;
using Json = nlohmann::ordered_json;
namespace rt = velkor::platform::runtime;
namespace handlers = velkor::command_handlers;
using velkor::testing::BenchClock;
using velkor::testing::us_since;

void BM_HelpFullScreen(benchmark::State& state) {
  ::setenv("VELKOR_SITE_URL", "https://velkor.example", 1);
  // `app` is declared before `scoped` and so outlives it, as locals are destroyed in reverse
  // order.
  FakeApp app;
  ScopedApp scoped(app);
  for (auto _ : state) {
    velkor::command_handlers::cmd_help::cmd_help(app);
    // The application records what it is given, so the records are emptied each time; otherwise
    // they would grow with the number of iterations.
    app.prints.clear();
    app.styled.clear();
    app.entries.clear();
  }
}
BENCHMARK(BM_HelpFullScreen);

void BM_HelpOneCommand(benchmark::State& state) {
  FakeApp app;
  ScopedApp scoped(app);
  for (const char* key : {"/goal", "/init", "/chat", "/help", "/login", "/logout", "/usage"})
    app.command_ref[key] = std::string(400, 'x');
  for (auto _ : state) {
    // The table holds "/goal", while the word has a doubled slash and capitals, so the run
    // includes what the handler does with such input.
    velkor::command_handlers::cmd_help::cmd_help(app, std::string("//GOAL"));
    app.prints.clear();
    app.entries.clear();
  }
}
BENCHMARK(BM_HelpOneCommand);

// A configuration of about 4 KiB.
Json config_4k() {
  Json config = {{"dev_rate", 80.0}, {"auto_commit", true}};
  Json ignore = Json::array();
  // The names have 22 or 23 characters, 2,290 in all; the quotes, separators and layout of the
  // written text make up the rest.
  for (int i = 0; i < 100; ++i) ignore.push_back("build/generated/part-" + std::to_string(i));
  config["ignore"] = ignore;
  return config;
}

void BM_SaveProjectConfig(benchmark::State& state) {
  TempProject project;
  FakeApp app;
  const Json config = config_4k();
  // Reports the length of the text really produced, so a time can be set against the size of the
  // file.
  state.counters["bytes"] = static_cast<double>(velkor::utils::project_config_text(config).size());
  for (auto _ : state) benchmark::DoNotOptimize(velkor::utils::save_project_config(app, config));
}
BENCHMARK(BM_SaveProjectConfig)->Unit(benchmark::kMillisecond);

void BM_GetDevRate(benchmark::State& state) {
  TempProject project;
  FakeApp app;
  ScopedApp scoped(app);
  // The file is written once before the loop, so the iterations read the same configuration.
  velkor::utils::save_project_config(app, config_4k());
  for (auto _ : state) benchmark::DoNotOptimize(velkor::utils::get_dev_rate(app));
}
BENCHMARK(BM_GetDevRate)->Unit(benchmark::kMicrosecond);

void BM_LogoutRewrite(benchmark::State& state) {
  TempProject home;
  FakeApp app;
  ScopedApp scoped(app);
  Json settings = {{"login", {{"auto", true}}},
                   {"balance", {{"auto_charge", true}, {"charge_amount", 10}}},
                   {"notes", std::string(900, 'n')}};
  for (auto _ : state) {
    state.PauseTiming();
    settings["login"]["token"] = "refresh-token";
    // The application gets a new copy of the signed-in settings before each run. Without it, the
    // second run would start from what the first logout left.
    app.app_config = settings;
    app.prints.clear();
    state.ResumeTiming();
    velkor::command_handlers::cmd_logout::cmd_logout(app);
  }
}
BENCHMARK(BM_LogoutRewrite)->Unit(benchmark::kMillisecond);

// Enter on /help in the headless application at 160x100, until the frame's bytes are written.
void BM_HelpEnterHeadless(benchmark::State& state) {
  velkor::testing::ShellFixture f;
  f.screen->start();
  f.screen->resize(160, 100);
  std::vector<double> us;
  for (auto _ : state) {
    state.PauseTiming();
    f.screen->type("/help");
    // Drops what was drawn while typing, so the check at the end sees only output that came after
    // an Enter.
    f.screen->clear_written();
    state.ResumeTiming();
    const auto start = BenchClock::now();
    f.screen->press("enter");
    f.screen->settle();
    // Each run is also timed by hand, since percentiles need the single samples and the library
    // reports a mean.
    us.push_back(us_since(start));
  }
  velkor::testing::report_percentiles(state, us);
  if (f.screen->written().empty()) state.SkipWithError("no frame written");
}
// With 200 samples, two lie in the slowest hundredth, so p99 does not rest on a single run.
BENCHMARK(BM_HelpEnterHeadless)->Iterations(200)->Unit(benchmark::kMillisecond);

// An older goal whose clean-up after the cancellation takes one more turn of the loop.
rt::Async<void> older_goal() {
  // C++ does not allow co_await inside a catch block, so the handler only sets a flag and the
  // extra turn is taken after it.
  bool cancelled = false;
  try {
    // An hour, so the sleep ends by cancellation and not by itself.
    co_await rt::sleep(3600);
  } catch (const rt::Cancelled&) {
    cancelled = true;
  }
  if (cancelled) {
    co_await rt::sleep(0);
    // Thrown again after the clean-up, so that whoever waits for the task sees it as cancelled and
    // not as finished.
    throw rt::Cancelled{};
  }
}

// /goal while that older goal runs, until its prompt is printed (an empty answer ends it there).
void BM_GoalReentry(benchmark::State& state) {
  rt::logging::remove_sinks();
  rt::logging::add_null_sink();
  TempProject project;
  FakeApp app;
  ScopedApp scoped(app);
  std::vector<double> us;
  // The whole loop runs inside one coroutine, so the older goal and the command share a single run
  // of the event loop, and starting that loop is not part of the samples.
  rt::run_until_complete([&]() -> rt::Async<void> {
    for (auto _ : state) {
      state.PauseTiming();
      app.prints.clear();
      app.entries.clear();
      app.box_calls.clear();
      app.current_goal_task = rt::spawn(older_goal());
      // One turn lets the older goal enter its try block and reach the sleep. Without it, the
      // cancellation could arrive before there is anything to clean up.
      co_await rt::sleep(0);
      // The scripted answer is added again for each round, as the command uses it up.
      app.answers.push_back("");
      state.ResumeTiming();
      const auto start = BenchClock::now();
      co_await handlers::cmd_goal::cmd_goal(app);
      us.push_back(us_since(start));
    }
  }());
  velkor::testing::report_percentiles(state, us);
  // Looks at the last round only, since the prints are emptied at the start of each one. The empty
  // test comes first because front() needs an element.
  if (app.prints.empty() ||
      app.prints.front().text.find("Please enter your goal") == std::string::npos)
    state.SkipWithError("no goal prompt");
}
BENCHMARK(BM_GoalReentry)->Unit(benchmark::kMicrosecond);

// A signed-in user "u1" on the in-process emulator (balance 50, a saved card), in a temporary
// project folder that is also HOME.
struct SignedIn {
  // The order of the members matters: they are built from the top and destroyed from the bottom,
  // so `scoped` is gone before the application it refers to.
  TempProject project;
  FakeApp app;
  ScopedApp scoped{app};
  SignedIn() {
    velkor::testing::use_emulator();
    // The emulator is shared by the whole process, so a user "u1" left by an earlier benchmark is
    // cleared before it is added again.
    velkor::testing::reset_emulator();
    // The answer carries the tokens that the application is then signed in with. The ID token
    // lasts 36,000 seconds, ten hours, so it does not expire during a run.
    const Json user =
        velkor::testing::emulator().add_user({{"uid", "u1"},
                                              {"email", "a@b.c"},
                                              {"id_token_expires_in", 36000},
                                              {"billing",
                                               {{"balance", 50.0},
                                                {"stripe_customer_id", "cus_1"},
                                                {"stripe_payment_method_id", "pm_1"}}}});
    velkor::testing::set_user_id(app, "u1");
    velkor::testing::set_user_email(app, "a@b.c");
    velkor::testing::set_id_token(app, user.at("id_token").get<std::string>());
    velkor::testing::set_refresh_token(app, user.at("refresh_token").get<std::string>());
    app.project_config = Json{{"dev_rate", 80.0}};
  }
  // Empties the records between runs, the emulator's list of requests among them. The user and the
  // balance are left as the last run made them.
  void clear() {
    app.prints.clear();
    app.styled.clear();
    app.entries.clear();
    app.box_calls.clear();
    velkor::testing::emulator().clear_requests();
  }
};

// Times each run of `command` (a coroutine) on the loop, its background event included, and
// reports p50 and p99.
template <typename Command>
void time_command(benchmark::State& state, SignedIn& fixture, Command command) {
  std::vector<double> us;
  for (auto _ : state) {
    state.PauseTiming();
    fixture.clear();
    state.ResumeTiming();
    const auto start = BenchClock::now();
    // `command` is called anew in each iteration, because a coroutine can run only once.
    rt::run_until_complete(command());
    // Waits for the background tasks inside the timing, so that none of them runs on into the next
    // sample.
    velkor::testing::drain_tasks();
    us.push_back(us_since(start));
  }
  velkor::testing::report_percentiles(state, us);
}

void BM_AddFundsSavedCard(benchmark::State& state) {
  SignedIn fixture;
  time_command(state, fixture, [&] {
    return handlers::cmd_add_funds::cmd_add_funds(fixture.app, std::optional<std::string>("25"));
  });
  // An empty record means that the last run printed no entry, so its time would not be that of a
  // payment.
  if (fixture.app.entries.empty()) state.SkipWithError("no payment line");
}
BENCHMARK(BM_AddFundsSavedCard)->Unit(benchmark::kMillisecond);

void BM_Redeem(benchmark::State& state) {
  SignedIn fixture;
  int round = 0;
  std::vector<double> us;
  for (auto _ : state) {
    state.PauseTiming();
    fixture.clear();
    // Each round has its own code, code-1, code-2 and so on. A code is good for one use, so a
    // repeated one would time the refusal instead.
    const std::string code = "code-" + std::to_string(++round);
    velkor::testing::emulator().add_credit_code({{"code", code}, {"amount", 1.0}, {"uses", 1}});
    state.ResumeTiming();
    const auto start = BenchClock::now();
    rt::run_until_complete(handlers::cmd_redeem::cmd_redeem(fixture.app, code));
    velkor::testing::drain_tasks();
    us.push_back(us_since(start));
  }
  velkor::testing::report_percentiles(state, us);
}
BENCHMARK(BM_Redeem)->Unit(benchmark::kMillisecond);

void BM_Usage(benchmark::State& state) {
  SignedIn fixture;
  time_command(state, fixture, [&] { return handlers::cmd_usage::cmd_usage(fixture.app); });
  // The balance is never changed by this benchmark, so the last entry must show the $50.00 the
  // user began with. The entry is tested for a styled text before that is read, then turned into
  // UTF-8 for the search.
  const auto& entries = fixture.app.entries;
  if (entries.empty() || !entries.back().styled ||
      velkor::platform::text::encode_utf8(entries.back().styled->code_points()).find("$50.00") ==
          std::string::npos)
    state.SkipWithError("no balance line");
}
BENCHMARK(BM_Usage)->Unit(benchmark::kMillisecond);

// From the submit key to the thank-you line: the scripted answer stands for the submit key.
void BM_Feedback(benchmark::State& state) {
  SignedIn fixture;
  velkor::testing::export_emulator_env();
  std::vector<double> us;
  for (auto _ : state) {
    state.PauseTiming();
    fixture.clear();
    // Filled again in each round, so that every run finds one answer waiting.
    fixture.app.inputs = {"The help screen is clear."};
    state.ResumeTiming();
    const auto start = BenchClock::now();
    rt::run_until_complete(handlers::cmd_feedback::cmd_feedback(fixture.app));
    us.push_back(us_since(start));
    state.PauseTiming();
    // The sample has ended with the thank-you line, so the background tasks are drained with the
    // clock stopped. They must still finish here, before the next round clears the records.
    velkor::testing::drain_tasks();
    state.ResumeTiming();
  }
  velkor::testing::report_percentiles(state, us);
  if (fixture.app.prints.empty() ||
      fixture.app.prints.back().text != "\nThank you! Your feedback has been recorded.")
    state.SkipWithError("no thank-you line");
}
BENCHMARK(BM_Feedback)->Unit(benchmark::kMillisecond);

// A TempProject under `dir` (empty: the build's temporary folder) whose creation TMPDIR steers.
struct TempIn {
  // Empty when TMPDIR was not set at all, which the destructor restores by removing the variable.
  // A variable set to an empty string is kept as that.
  std::optional<std::string> saved;
  explicit TempIn(const char* dir) {
    // The value is copied, as the pointer from getenv may no longer be good after the setenv that
    // follows.
    if (const char* old = std::getenv("TMPDIR")) saved = old;
    if (dir != nullptr) ::setenv("TMPDIR", dir, 1);
  }
  ~TempIn() {
    if (saved)
      ::setenv("TMPDIR", saved->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
};
// A null pointer leaves TMPDIR as it is, so argument 1 uses the folder the build has chosen.
const char* folder_of(const benchmark::State& state) {
  return state.range(0) == 0 ? "/dev/shm" : nullptr;
}

// Times each run of a settings command; its printed lines are cleared outside the timing.
template <typename Run>
void repeat_settings_command(benchmark::State& state, FakeApp& app, Run run) {
  // The command runs first and the clearing follows, so the records start empty in each iteration.
  for (auto _ : state) {
    run();
    state.PauseTiming();
    app.prints.clear();
    app.entries.clear();
    state.ResumeTiming();
  }
}

// Arg 0: under /dev/shm; arg 1: the build's temporary folder.
void BM_LintingSet(benchmark::State& state) {
  // Must stand before the project, whose folder is made where TMPDIR points at that moment. It is
  // also destroyed after it, so the variable changes back last.
  TempIn where(folder_of(state));
  TempProject project;
  FakeApp app;
  ScopedApp scoped(app);
  velkor::utils::save_project_config(app, config_4k());
  const std::vector<std::string> words = {"set", "a", "b"};
  repeat_settings_command(state, app, [&] { handlers::cmd_linting::cmd_linting(app, words); });
}
BENCHMARK(BM_LintingSet)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_AutoChargeOn(benchmark::State& state) {
  TempIn where(folder_of(state));
  TempProject home;
  FakeApp app;
  ScopedApp scoped(app);
  // About 30 lines once written.
  Json settings = {
      {"login", {{"auto", true}, {"token", "refresh-token"}}},
      {"balance", {{"auto_charge", false}, {"charge_amount", 10}, {"trigger_balance", 2}}}};
  Json extra = Json::object();
  for (int i = 0; i < 22; ++i) extra["option_" + std::to_string(i)] = i;
  settings["extra"] = extra;
  // Set once and not put back: the first run turns the charge on and replaces 10 and 2, and the
  // later ones give the same words again.
  app.app_config = settings;
  const std::vector<std::string> words = {"on", "15", "5"};
  repeat_settings_command(state, app,
                          [&] { handlers::cmd_auto_charge::cmd_auto_charge(app, words); });
}
BENCHMARK(BM_AutoChargeOn)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Words as the commands get them: amounts, exponents, signs, and words that are no number.
void BM_ParseFiniteFloat(benchmark::State& state) {
  // Of the harder ones, "nan" and "inf" name values that are not finite, "1e400" is beyond the
  // largest double, about 1.8e308, and "12abc" starts as a number but does not end as one.
  const std::vector<std::string> words = {"25",  "1e2", " 5 ",   "1234.5", "-0.75", "+3",
                                          "nan", "inf", "abc",   "12abc",  "0x10",  "1_000",
                                          ".5",  "5.",  "1e400", "7",      "99.99", "-1e-3"};
  for (auto _ : state)
    for (const auto& w : words)
      benchmark::DoNotOptimize(velkor::platform::text::parse_finite_float(w));
  // Counts words and not passes over the list: with 18 words, 1,000 iterations make 18,000 items,
  // so the rate is per word.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * words.size()));
}
BENCHMARK(BM_ParseFiniteFloat);

}  // namespace

VELKOR_BENCHMARK_MAIN()
