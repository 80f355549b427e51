// JSON text in Python's default form against nlohmann's own dump of the same ~1 MB document.

#include <benchmark/benchmark.h>

#include <chrono>

#include "platform/text/text.hpp"

namespace {

using velkor::platform::text::Json;

// A document shaped like the system's traffic: records with texts (some non-ASCII), numbers,
// flags and nested lists, about 1 MB when dumped.
const Json& document() {
  static const Json doc = [] {
    Json records = Json::array();
    for (int i = 0; records.dump().size() < 1'000'000 && i < 100000; i += 1) {
      for (int k = 0; k < 200; ++k, ++i) {
        Json r = Json::object();
        r["id"] = i;
        r["name"] = "record number " + std::to_string(i);
        r["path"] = "src/module_" + std::to_string(i % 97) + "/file.cpp";
        r["text"] = i % 5 == 0 ? "caf\u00e9 \u2014 line\nwith \"quotes\" and \\ \U0001F600"
                               : "a plain line of text that is long enough to matter";
        r["score"] = i * 0.37;
        r["ratio"] = 1.0 / (i + 1);
        r["active"] = i % 2 == 0;
        r["tags"] = Json::array({"alpha", "beta", i});
        r["meta"] = Json::object({{"size", i * 13}, {"none", nullptr}});
        records.push_back(std::move(r));
      }
    }
    return Json::object({{"records", std::move(records)}});
  }();
  return doc;
}

void BM_DumpsPythonDefault(benchmark::State& state) {
  const Json& doc = document();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s = velkor::platform::text::dumps(doc);
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_DumpsPythonDefault)->Unit(benchmark::kMillisecond);

void BM_NlohmannDump(benchmark::State& state) {
  const Json& doc = document();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s = doc.dump();
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

// Both in the same loop, so the ratio (ours / nlohmann; target <= 1.5) sees the same machine
// state; the order alternates so neither side always runs on a warm or a cold allocator.
void BM_DumpsRatio(benchmark::State& state) {
  const Json& doc = document();
  std::chrono::duration<double> ours{}, theirs{};
  bool ours_first = true;
  auto timed = [](auto&& fn, std::chrono::duration<double>& total) {
    const auto t0 = std::chrono::steady_clock::now();
    std::string s = fn();
    total += std::chrono::steady_clock::now() - t0;
    benchmark::DoNotOptimize(s);
  };
  auto run_ours = [&] { timed([&] { return velkor::platform::text::dumps(doc); }, ours); };
  auto run_theirs = [&] { timed([&] { return doc.dump(); }, theirs); };
  for (auto _ : state) {
    if (ours_first) {
      run_ours();
      run_theirs();
    } else {
      run_theirs();
      run_ours();
    }
    ours_first = !ours_first;
  }
  state.counters["ratio"] = ours.count() / theirs.count();
  state.counters["doc_bytes"] = static_cast<double>(velkor::platform::text::dumps(doc).size());
}
BENCHMARK(BM_DumpsRatio)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
