// The slash commands: the help screen and one look-up into a recording application, the project
// configuration's writer and reader, and /logout's rewrite of the settings file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "support/fake_app.hpp"
#include "support/program_main.hpp"
#include "support/temp_project.hpp"
#include "velkor/command_handlers/cmd_help.hpp"
#include "velkor/command_handlers/cmd_logout.hpp"
#include "velkor/utils.hpp"

namespace {

using velkor::testing::FakeApp;
using velkor::testing::ScopedApp;
using velkor::testing::TempProject;
using Json = nlohmann::ordered_json;

void BM_HelpFullScreen(benchmark::State& state) {
  ::setenv("VELKOR_SITE_URL", "https://velkor.example", 1);
  FakeApp app;
  ScopedApp scoped(app);
  for (auto _ : state) {
    velkor::command_handlers::cmd_help::cmd_help();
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
    velkor::command_handlers::cmd_help::cmd_help(std::string("//GOAL"));
    app.prints.clear();
    app.entries.clear();
  }
}
BENCHMARK(BM_HelpOneCommand);

// A configuration of about 4 KiB.
Json config_4k() {
  Json config = {{"dev_rate", 80.0}, {"auto_commit", true}};
  Json ignore = Json::array();
  for (int i = 0; i < 100; ++i) ignore.push_back("build/generated/part-" + std::to_string(i));
  config["ignore"] = ignore;
  return config;
}

void BM_SaveProjectConfig(benchmark::State& state) {
  TempProject project;
  FakeApp app;
  ScopedApp scoped(app);
  const Json config = config_4k();
  state.counters["bytes"] = static_cast<double>(velkor::utils::project_config_text(config).size());
  for (auto _ : state) benchmark::DoNotOptimize(velkor::utils::save_project_config(config));
}
BENCHMARK(BM_SaveProjectConfig)->Unit(benchmark::kMillisecond);

void BM_GetDevRate(benchmark::State& state) {
  TempProject project;
  FakeApp app;
  ScopedApp scoped(app);
  velkor::utils::save_project_config(config_4k());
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
    app.app_config = settings;
    app.prints.clear();
    state.ResumeTiming();
    velkor::command_handlers::cmd_logout::cmd_logout();
  }
}
BENCHMARK(BM_LogoutRewrite)->Unit(benchmark::kMillisecond);

}  // namespace

VELKOR_BENCHMARK_MAIN()
