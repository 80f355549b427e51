// One chat turn against the in-process emulator next to ask_model called directly with the same
// parameters, with an empty history and with 2,000 messages (about 4 MiB): the turn must copy no
// history. Then the thinking directive's reading and cleaning of a 1 MiB message in three shapes.
// p50 and p99 are counters in microseconds; nproc is the machine's core count.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/runtime.hpp"
#include "support/bench_session.hpp"
#include "support/bench_timing.hpp"
#include "support/emulator/emulator_backend.hpp"
#include "support/emulator/emulator_fixture.hpp"
#include "support/program_main.hpp"
#include "velkor/ai/ask_model.hpp"
#include "velkor/ai/llm.hpp"
#include "velkor/ai/model_call.hpp"
#include "velkor/chat/chat_session.hpp"
#include "velkor/core/enums.hpp"

namespace mc = velkor::ai::model_call;
namespace cs = velkor::chat_session;
using Json = nlohmann::ordered_json;

namespace {

// The signed-in session, whose chat replies come at once.
struct Backend : velkor::testing::SignedInBench {
  Backend() {
    auto& emu = velkor::testing::emulator();
    emu.clear_model_lanes();
    emu.add_model_lane({{"proxy", "generic_proxy"},
                        {"steps", Json::array({{{"text", "An answer."}}})},
                        {"then", "repeat_last"}});
  }
  static Backend& get() {
    static Backend b;
    return b;
  }
};

// `count` messages of about 2 KiB each, users and assistants in turn.
std::shared_ptr<Json> history_of(std::int64_t count) {
  auto history = std::make_shared<Json>(Json::array());
  const std::string body(2000, 'x');
  for (std::int64_t i = 0; i < count; ++i)
    history->push_back(Json{{"role", i % 2 ? "assistant" : "user"}, {"content", body}});
  return history;
}

// Each call leaves the history as it found it, so every sample sends the same list.
void trim(Json& history, std::size_t size) {
  while (history.size() > size) history.erase(history.size() - 1);
}

template <typename Call>
void timed_calls(benchmark::State& state, Call call) {
  std::vector<double> us = velkor::testing::time_awaited_calls(state, std::move(call));
  velkor::testing::emulator().clear_requests();
  velkor::testing::report_with_nproc(state, us);
}

void BM_ChatTurn(benchmark::State& state) {
  Backend& b = Backend::get();
  b.app.chat_history = history_of(state.range(0));
  const std::size_t size = b.app.chat_history->size();
  timed_calls(state, [&] {
    trim(*b.app.chat_history, size);
    return cs::respond_to_user(b.app, "What does main do?");
  });
}
BENCHMARK(BM_ChatTurn)->Arg(0)->Arg(2000)->Unit(benchmark::kMicrosecond);

void BM_AskModelDirect(benchmark::State& state) {
  Backend& b = Backend::get();
  const std::shared_ptr<Json> history = history_of(state.range(0));
  const std::size_t size = history->size();
  timed_calls(state, [&] {
    trim(*history, size);
    mc::ModelParams params;
    params.messages = history;
    params.tools = std::vector<std::string>{"fetch_summaries", "view_file", "safe_shell"};
    params.use_generic = true;
    return velkor::ai::ask_model::ask_model(
        velkor::ai::llm::get_llm_models(velkor::enums::LlmPurpose::CHAT, b.app.chat_thinking_level),
        "What does main do?", std::move(params));
  });
}
BENCHMARK(BM_AskModelDirect)->Arg(0)->Arg(2000)->Unit(benchmark::kMicrosecond);

// The three 1 MiB shapes: prose, 1,000 valid directives, 50,000 unclosed openings.
std::string shape(std::int64_t which) {
  constexpr std::size_t MIB = 1 << 20;
  std::string text;
  if (which == 0) {
    while (text.size() < MIB) text += "The loop (see main) reads a line and answers it. ";
  } else if (which == 1) {
    const std::string filler(MIB / 1000 - 20, 'a');
    for (int i = 0; i < 1000; ++i)
      text += (i % 2 ? "#thinking(more) " : "#THINKING( fast ) ") + filler;
  } else {
    for (int i = 0; i < 50000; ++i) text += "#thinking(";
    while (text.size() < MIB) text += "words without a close ";
  }
  text.resize(MIB, ' ');
  return text;
}
const char* const SHAPES[] = {"prose", "directives", "openings"};

template <typename Fn>
void timed_text(benchmark::State& state, Fn fn) {
  Backend::get();
  const std::string message = shape(state.range(0));
  state.SetLabel(SHAPES[state.range(0)]);
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = velkor::testing::BenchClock::now();
    auto result = fn(message);
    us.push_back(velkor::testing::us_since(start));
    benchmark::DoNotOptimize(result);
  }
  velkor::testing::report_with_nproc(state, us);
}

void BM_GetThinkingLevel(benchmark::State& state) {
  timed_text(state, [&app = Backend::get().app](const std::string& m) {
    return cs::get_thinking_level(app, m);
  });
}
BENCHMARK(BM_GetThinkingLevel)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_CleanUserMessage(benchmark::State& state) {
  timed_text(state, [](const std::string& m) { return cs::clean_user_message(m); });
}
BENCHMARK(BM_CleanUserMessage)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

VELKOR_BENCHMARK_MAIN()
