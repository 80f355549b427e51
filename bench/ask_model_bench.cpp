// The model call with fallback against the in-process emulator on loopback, next to the OpenAI
// family called directly with the same reply: what the token check, the sanitising, the logging
// and the bookkeeping add, a chain of failing models, and concurrent calls. p50 and p99 are
// counters in microseconds; nproc is the machine's core count.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "support/bench_session.hpp"
#include "support/bench_timing.hpp"
#include "support/emulator/emulator_backend.hpp"
#include "support/emulator/emulator_fixture.hpp"
#include "support/program_main.hpp"
#include "velkor/ai/ask_model.hpp"
#include "velkor/ai/openai.hpp"
#include "velkor/core/model_catalogue.hpp"

namespace am = velkor::ai::ask_model;
namespace mc = velkor::ai::model_call;
namespace rt = velkor::platform::runtime;
using Json = mc::Json;
using velkor::enums::LlmModel;

namespace {

const Json BILLING = {{"input_tokens", 100}, {"output_tokens", 10}, {"cost", 0.5}};

// The signed-in session of this program.
struct Backend : velkor::testing::SignedInBench {
  static Backend& get() {
    static Backend b;
    return b;
  }
};

// Every OpenAI request answers "done" (after `delay_ms`), until the lanes are cleared.
void answer_openai(double delay_ms = 0) {
  auto& emu = velkor::testing::emulator();
  emu.clear_model_lanes();
  Json step = {{"text", "done"}};
  if (delay_ms > 0) step["delay_ms"] = delay_ms;
  emu.add_model_lane({{"proxy", "openai_proxy"},
                      {"billing", BILLING},
                      {"steps", Json::array({step})},
                      {"then", "repeat_last"}});
}

std::string prompt_of(std::int64_t bytes) {
  std::string text;
  const std::string piece = "Summarise the file below for the codebase listing.\n";
  while (text.size() + piece.size() <= static_cast<std::size_t>(bytes)) text += piece;
  text.append(static_cast<std::size_t>(bytes) - text.size(), 'x');
  return text;
}

template <typename Call>
void timed_calls(benchmark::State& state, Call call) {
  std::vector<double> us = velkor::testing::time_awaited_calls(state, std::move(call));
  velkor::testing::emulator().clear_requests();
  velkor::testing::report_with_nproc(state, us);
}

void BM_DirectOpenAI(benchmark::State& state) {
  Backend::get();
  answer_openai();
  const std::string prompt = prompt_of(state.range(0));
  timed_calls(state, [&] {
    return velkor::ai::openai::call_openai_llm(LlmModel::GPT_5_MINI.value(), prompt);
  });
}
BENCHMARK(BM_DirectOpenAI)->Arg(1 << 10)->Arg(4 << 20)->Unit(benchmark::kMicrosecond);

void BM_AskModel(benchmark::State& state) {
  Backend::get();
  answer_openai();
  const std::string prompt = prompt_of(state.range(0));
  timed_calls(state, [&] { return am::ask_model({LlmModel::GPT_5_MINI}, prompt, nullptr); });
}
BENCHMARK(BM_AskModel)->Arg(1 << 10)->Arg(4 << 20)->Unit(benchmark::kMicrosecond);

// Seven models get an immediate 500, the eighth answers; no tools.
void BM_AskModelEightModelChain(benchmark::State& state) {
  Backend::get();
  auto& emu = velkor::testing::emulator();
  const std::vector<LlmModel> models(8, LlmModel::GPT_5_MINI);
  const std::string prompt = prompt_of(1 << 10);
  timed_calls(state, [&] {
    emu.clear_model_lanes();
    emu.add_model_lane(
        {{"proxy", "openai_proxy"},
         {"billing", BILLING},
         {"steps", Json::array({{{"error", "upstream error"}, {"status", 500}, {"times", 7}},
                                {{"text", "done"}}})}});
    return am::ask_model(models, prompt, nullptr);
  });
}
BENCHMARK(BM_AskModelEightModelChain)->Unit(benchmark::kMicrosecond);

// Eight calls at once, each answer delayed 50 ms by the emulator: the time for all eight.
void BM_AskModelEightConcurrent(benchmark::State& state) {
  Backend::get();
  answer_openai(50);
  const std::string prompt = prompt_of(1 << 10);
  timed_calls(state, [&]() -> rt::Async<std::vector<std::vector<Json>>> {
    std::vector<rt::Async<std::vector<Json>>> calls;
    for (int i = 0; i < 8; ++i)
      calls.push_back(am::ask_model({LlmModel::GPT_5_MINI}, prompt, nullptr));
    co_return co_await rt::gather(std::move(calls));
  });
}
BENCHMARK(BM_AskModelEightConcurrent)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

VELKOR_BENCHMARK_MAIN()
