// The three tool loops against the in-process backend emulator (shape check and records on), each
// round calling view_file on a 1 KiB file. A round's latency is the time between two view_file
// runs (request built and sealed, HTTP, the emulator's open, check, render and record, decode,
// dispatch through tool_caller); the first round counts from the call's start. p50 and p99 are
// counters in microseconds. The client-side rows build the 100th request without HTTP.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "platform/runtime/logging.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/text.hpp"
#include "support/bench_timing.hpp"
#include "support/emulator/emulator_backend.hpp"
#include "support/emulator/emulator_fixture.hpp"
#include "support/fake_app.hpp"
#include "support/program_main.hpp"
#include "support/sign_in_fields.hpp"
#include "support/temp_project.hpp"
#include "velkor/ai/gemini.hpp"
#include "velkor/ai/generic.hpp"
#include "velkor/ai/model_call.hpp"
#include "velkor/ai/openai.hpp"
#include "velkor/ai/tools/tools.hpp"
#include "velkor/backend/firebase.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/model_catalogue.hpp"

namespace rt = velkor::platform::runtime;
namespace logging = velkor::platform::runtime::logging;
namespace mc = velkor::ai::model_call;
using Json = mc::Json;
using Clock = std::chrono::steady_clock;
using velkor::enums::LlmModel;

namespace {

// The moments view_file starts, from its progress record.
struct ToolTimes final : spdlog::sinks::base_sink<std::mutex> {
  // Filled in call order by sink_it_; run_loop clears it before a loop and reads it once the loop
  // has ended.
  std::vector<Clock::time_point> at;

 protected:
  // base_sink calls this with its mutex held, so the push needs no lock of its own. The payload is
  // the bare message, before a formatter adds time or level, so the prefix test sees the text as
  // it was logged.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view text(msg.payload.data(), msg.payload.size());
    if (text.starts_with("[TOOL] view_file(")) at.push_back(Clock::now());
  }
  void flush_() override {}
};

// One fixture for the loop benchmarks, built on the first get(). The emulator is put in use first,
// then a user is added there and its token handed to the app, so both sides know the same user.
struct Setup {
  velkor::testing::TempProject project;
  velkor::testing::FakeApp app;
  std::shared_ptr<ToolTimes> times = std::make_shared<ToolTimes>();
  Setup() {
    velkor::testing::use_emulator();
    auto& emu = velkor::testing::emulator();
    Json user = emu.add_user({{"email", "loop@b.test"}, {"id_token_expires_in", 1e8}});
    velkor::testing::set_id_token(app, user.at("id_token").get<std::string>());
    // Registers the address of a member, so a Setup must not be moved or destroyed while the app
    // is in use; the static in get() sees to that.
    velkor::env::register_app(&app);
    std::string kib;
    while (kib.size() < 1024) kib += "line " + std::to_string(kib.size()) + " of the file\n";
    // The loop overshoots, since each line is named by the offset it starts at: the lines begin at
    // 0, 19, 39 and so on, the last at 1023, which brings the text to 1045 bytes. The cut leaves
    // exactly 1024, with one letter of that last line.
    kib.resize(1024);
    velkor::testing::TempProject::write(project.root() / "kib.txt", kib);
    // With the other sinks gone, ToolTimes alone receives the records, and no round pays for
    // writing log output. The level must let the view_file record through: without it `at` stays
    // empty and run_loop returns a single round.
    logging::remove_sinks();
    logging::add_sink(times);
    logging::set_level(logging::Level::INFO);
  }
  static Setup& get() {
    static Setup s;
    return s;
  }
};

double us(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Takes a copy, so sorting leaves the caller's samples in order. The index is size * p cut to a
// whole number: 200 samples at 0.99 give index 198, the second largest, and 5 samples at 0.5 give
// index 2, the median. The min keeps p = 1 inside the vector, and no samples give 0.
double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
}

// One loop of `tool_rounds` view_file rounds and a closing text; the round latencies.
std::vector<double> run_loop(const std::string& family, int tool_rounds) {
  // Comes before anything else here, as the first call puts the emulator in use and registers the
  // app.
  auto& s = Setup::get();
  auto& emu = velkor::testing::emulator();
  // The emulator is shared by the benchmarks, so lanes and request records of an earlier loop are
  // dropped before this loop's lane goes in.
  emu.clear_model_lanes();
  emu.clear_requests();
  const Json call = {{"name", "view_file"}, {"arguments", {{"filepath", "kib.txt"}}}};
  // Scripts the model's answers: the same tool call tool_rounds times, then a plain text that ends
  // the loop. With 50 tool rounds that makes 51 answers.
  emu.add_model_lane(
      {{"steps",
        {{{"tool_calls", Json::array({call})}, {"times", tool_rounds}}, {{"text", "done"}}}}});
  s.times->at.clear();
  mc::ModelParams params;
  params.tools = std::vector<std::string>{"view_file"};
  const auto start = Clock::now();
  // The coroutine reaches its variables through the closure's references. That holds because the
  // closure lives to the end of this statement and run_until_complete returns only when the
  // coroutine is done.
  rt::run_until_complete([&]() -> rt::Async<void> {
    mc::FamilyResult r;
    if (family == "openai")
      r = co_await velkor::ai::openai::call_openai_llm(LlmModel::GPT_4_1.value(), "Hi", params);
    else if (family == "generic")
      r = co_await velkor::ai::generic::call_generic_llm(LlmModel::CLAUDE_3_5_HAIKU.value(), "Hi",
                                                         params);
    else
      r = co_await velkor::ai::gemini::call_gemini_llm(LlmModel::GEMINI_2_5_FLASH.value(), "Hi",
                                                       params);
    benchmark::DoNotOptimize(r);
  }());
  const auto end = Clock::now();
  std::vector<double> rounds;
  // Each tool start closes one round and opens the next, so n records give n + 1 entries: 99 tool
  // rounds yield 100, with the 50th at index 49. The last entry runs from the final tool start to
  // the call's return.
  Clock::time_point last = start;
  for (auto t : s.times->at) {
    rounds.push_back(us(t - last));
    last = t;
  }
  rounds.push_back(us(end - last));  // the closing round
  return rounds;
}

// OpenAI: its requests do not grow, so every round is one sample.
void BM_OpenAILoopRound(benchmark::State& state) {
  std::vector<double> all;
  for (auto _ : state) {
    auto rounds = run_loop("openai", 50);
    // Drops the first round, which also holds the call's setup. Of 51 rounds 50 remain, so the 4
    // iterations give 200 samples. The closing round is pushed in every case, so begin() + 1 stays
    // within the vector.
    all.insert(all.end(), rounds.begin() + 1, rounds.end());
  }
  state.counters["p50_us"] = pct(all, 0.5);
  state.counters["p99_us"] = pct(all, 0.99);
  velkor::testing::report_nproc(state);
}
BENCHMARK(BM_OpenAILoopRound)->Iterations(4)->Unit(benchmark::kMillisecond);

// Generic and Gemini: 99 tool rounds and the closing text, 100 requests, each carrying the whole
// conversation.
void whole_loop(benchmark::State& state, const std::string& family) {
  std::vector<double> first, r50, r100, total;
  for (auto _ : state) {
    auto rounds = run_loop(family, 99);
    first.push_back(rounds.front());
    // A loop that ended early has fewer rounds, and indexing it at 99 would read past the end.
    // Such a loop adds nothing to these two lists; if no loop is long enough, pct reports 0 for
    // them.
    if (rounds.size() >= 100) {
      r50.push_back(rounds[49]);
      r100.push_back(rounds[99]);
    }
    double sum = 0;
    for (double r : rounds) sum += r;
    total.push_back(sum);
  }
  state.counters["round1_p50_us"] = pct(first, 0.5);
  state.counters["round50_p50_us"] = pct(r50, 0.5);
  state.counters["round100_p50_us"] = pct(r100, 0.5);
  state.counters["loop_p50_ms"] = pct(total, 0.5) / 1000;
  velkor::testing::report_nproc(state);
}
void BM_GenericLoop100(benchmark::State& state) {
  whole_loop(state, "generic");
}
void BM_GeminiLoop100(benchmark::State& state) {
  whole_loop(state, "gemini");
}
// A smoke run goes once through each loop: under the sanitizers a loop takes seconds.
BENCHMARK(BM_GenericLoop100)
    ->Iterations(velkor::testing::bench_size<benchmark::IterationCount>(5, 1))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeminiLoop100)
    ->Iterations(velkor::testing::bench_size<benchmark::IterationCount>(5, 1))
    ->Unit(benchmark::kMillisecond);

// A generic conversation after 99 tool rounds, as the emulator answers them.
Json generic_conversation() {
  // Called for its effect alone: get_app() below needs the app that Setup registers, and the tool
  // needs the file it writes.
  Setup::get();
  // The tool runs once, through the real tool_caller, and its answer is repeated in all 99 rounds.
  std::string viewed = rt::run_until_complete(velkor::ai::tools::tool_caller(
      velkor::env::get_app(), *velkor::ai::tools::TOOL_MAPPING().get("view_file"),
      {{"filepath", "kib.txt"}}));
  Json messages = Json::array({{{"role", "user"}, {"content", "Hi"}}});
  // Each pass adds a call and its answer, tied by the same id (call_emu_7_1 for n = 7). With the
  // opening user message the conversation has 1 + 2 * 99 = 199 messages.
  for (int n = 1; n < 100; ++n) {
    std::string id = "call_emu_" + std::to_string(n) + "_1";
    messages.push_back(
        {{"role", "assistant"},
         {"content", nullptr},
         {"refusal", nullptr},
         {"tool_calls",
          {{{"id", id},
            {"type", "function"},
            {"function", {{"name", "view_file"}, {"arguments", R"({"filepath":"kib.txt"})"}}}}}}});
    messages.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", viewed}});
  }
  return messages;
}

void BM_GenericRequest100BuildAndSeal(benchmark::State& state) {
  const Json messages = generic_conversation();
  Json base = velkor::ai::generic::detail::base_params(LlmModel::CLAUDE_3_5_HAIKU.value(), {});
  base["tools"] = velkor::ai::tools::GENERIC_TOOL_SCHEMAS();
  base["tool_choice"] = "auto";
  std::vector<double> all;
  for (auto _ : state) {
    const auto start = Clock::now();
    // The sample starts with these two copies, so it covers copying the conversation as well as
    // sealing it. A fresh copy is needed on each pass because params is moved into the envelope.
    Json params = base;
    params["messages"] = messages;
    Json envelope = {
        {"llm_family", "ANTHROPIC"}, {"call_type", "create"}, {"call_params", std::move(params)}};
    std::string sealed = velkor::firebase::detail::sealed_box_encrypt(envelope);
    all.push_back(us(Clock::now() - start));
    benchmark::DoNotOptimize(sealed.data());
  }
  state.counters["p50_us"] = pct(all, 0.5);
  state.counters["p99_us"] = pct(all, 0.99);
}
BENCHMARK(BM_GenericRequest100BuildAndSeal)->Unit(benchmark::kMicrosecond);

void BM_GeminiParamsToDict100(benchmark::State& state) {
  Setup::get();
  namespace gm = velkor::ai::gemini;
  // A plain 1024-byte text takes the place of the tool's answer, so no tool runs here. The
  // contents have the same shape as the generic conversation: 199 entries, 99 of them calls and 99
  // answers.
  std::string viewed = std::string(1024, 'x');
  std::vector<Json> contents = {gm::make_content("user", Json::array({gm::text_part("Hi")}))};
  for (int n = 1; n < 100; ++n) {
    contents.push_back(gm::make_content(
        "model", Json::array({{{"function_call",
                                {{"name", "view_file"}, {"args", {{"filepath", "kib.txt"}}}}}}})));
    contents.push_back(gm::make_content(
        "tool", Json::array({gm::function_response_part("view_file", {{"output", viewed}})})));
  }
  gm::GenerateContentConfig config;
  config.temperature = gm::MODEL_TEMPERATURE;
  // The schema is picked by its position, so reordering TOOL_SCHEMAS changes what this row
  // measures.
  config.tools = std::vector<gm::Tool>{gm::Tool{
      std::nullopt, gm::sanitize_function_schemas({velkor::ai::tools::TOOL_SCHEMAS()[1]})}};
  config.automatic_function_calling = gm::AutomaticFunctionCallingConfig{};
  config.thinking_config = gm::ThinkingConfig{-1};
  std::vector<double> all;
  for (auto _ : state) {
    const auto start = Clock::now();
    // The sample covers both building the JSON tree from the typed contents and writing it out as
    // text.
    std::string text = velkor::platform::text::dumps_compact(
        gm::params_to_dict("gemini-2.5-flash", contents, config));
    all.push_back(us(Clock::now() - start));
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["p50_us"] = pct(all, 0.5);
  state.counters["p99_us"] = pct(all, 0.99);
}
BENCHMARK(BM_GeminiParamsToDict100)->Unit(benchmark::kMicrosecond);

}  // namespace

VELKOR_BENCHMARK_MAIN()
