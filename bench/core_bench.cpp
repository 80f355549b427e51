// Core definitions: silent and developer-mode logging, validation, schema export, catalogue
// look-ups.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/runtime/logging.hpp"
#include "platform/schema/schema.hpp"
#include "velkor/app/logger.hpp"
#include "velkor/core/model_catalogue.hpp"
#include "velkor/core/reply_schemas.hpp"

namespace {

namespace logging = velkor::platform::runtime::logging;
using velkor::platform::schema::Json;

void BM_DroppedRecord(benchmark::State& state) {
  ::unsetenv("VELKOR_DEV_ENV");
  // VELKOR_DEV_ENV is cleared before the setup, so a value inherited from the shell cannot be in
  // place when logging is set up.
  velkor::logger::setup_logging();
  const std::string some_string = "some text that is never formatted";
  for (auto _ : state) logging::debug("{} {}", 42, some_string);
}
BENCHMARK(BM_DroppedRecord);

void BM_DeveloperAppend(benchmark::State& state) {
  // mkdtemp() writes the real name over the XXXXXX in place, so dir has to be a mutable string.
  // The library may call this function several times while it looks for an iteration count, so
  // each call makes a directory of its own and undoes its setup at the end.
  std::string dir = (std::filesystem::temp_directory_path() / "velkor-bench-XXXXXX").string();
  ::mkdtemp(dir.data());
  ::setenv("VELKOR_DEV_ENV", "true", 1);
  velkor::logger::detail::setup_logging_in(dir, logging::Level::DEBUG,
                                           velkor::logger::DEFAULT_FORMAT,
                                           velkor::logger::DEFAULT_DATE_FORMAT);
  // The time, two blanks and the level tag take 16 bytes and the newline one, so 83 bytes of text
  // make a 100-byte line.
  const std::string message(100 - 17, 'x');  // with "HH:MM:SS [INFO] " and "\n": 100 bytes
  for (auto _ : state) logging::info("{}", message);
  // One record is one item, which makes the library report records per second beside the time.
  state.SetItemsProcessed(state.iterations());
  // The sinks go before the directory they were set up in is deleted, and logging is switched off
  // so that the benchmarks after this one do not inherit it.
  logging::remove_sinks();
  logging::set_off();
  ::unsetenv("VELKOR_DEV_ENV");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DeveloperAppend);

void BM_ValidateGoalDeltas(benchmark::State& state) {
  Json deltas = Json::array();
  for (int i = 0; i < 1000; ++i) {
    deltas.push_back({{"filepath", "src/file" + std::to_string(i) + ".cpp"},
                      {"deleted", false},
                      {"explanation", "Changed the thing."}});
  }
  // Built once, outside the loop, so only the validation is timed and not the 1,000 insertions.
  const Json value = {{"deltas", deltas}};
  for (auto _ : state) velkor::reply_schemas::GoalDeltas.validate(value);
}
BENCHMARK(BM_ValidateGoalDeltas)->Unit(benchmark::kMicrosecond);

void BM_ValidateSummaries(benchmark::State& state) {
  Json summaries = Json::array();
  // 50 files of 10 functions each give the validator 500 nested objects to walk.
  for (int i = 0; i < 50; ++i) {
    Json functions = Json::array();
    for (int f = 0; f < 10; ++f)
      functions.push_back({{"name", "f" + std::to_string(f)}, {"summary", "Does f."}});
    summaries.push_back({{"summary", "A file."},
                         {"short_summary", "File."},
                         {"dependencies", {"a", "b"}},
                         {"functions", functions},
                         {"filepath", "src/f" + std::to_string(i) + ".cpp"}});
  }
  const Json value = {{"summaries", summaries}};
  for (auto _ : state) velkor::reply_schemas::Summaries.validate(value);
}
BENCHMARK(BM_ValidateSummaries)->Unit(benchmark::kMicrosecond);

void BM_SummariesJsonSchema(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(velkor::reply_schemas::Summaries.json_schema());
}
BENCHMARK(BM_SummariesJsonSchema)->Unit(benchmark::kMicrosecond);

void BM_FromIdLastRow(benchmark::State& state) {
  // The key is made before the loop, so the cost of building the string stays out of the look-up's
  // time.
  const std::string id = "x-ai/grok-4";
  for (auto _ : state) benchmark::DoNotOptimize(velkor::enums::LlmModel::from_id(id));
}
BENCHMARK(BM_FromIdLastRow);

void BM_ByNameLastRow(benchmark::State& state) {
  const std::string name = "OR_GROK_4";
  for (auto _ : state) benchmark::DoNotOptimize(velkor::enums::LlmModel::by_name(name));
}
BENCHMARK(BM_ByNameLastRow);

}  // namespace

BENCHMARK_MAIN();
