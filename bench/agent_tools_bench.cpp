// The file tools over large inputs: view_file of 10 MiB files (time and peak heap), and
// pattern_replace over a 10,000-file tree, over one 10 MiB file, and against patterns that must be
// stopped.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "support/app_tools.hpp"
#include "support/bench_project.hpp"
#include "support/bench_timing.hpp"
#include "support/program_main.hpp"
#include "velkor/ai/tools/pattern_replace.hpp"
#include "velkor/ai/tools/view_file.hpp"
#include "velkor/core/checkpoints.hpp"

// ---- counting allocator: current and peak bytes on the heap ----
namespace {
// Signed running total of usable block sizes, not of requested sizes: the delete side can ask
// malloc for the same figure again, so the two sides cancel exactly. Memory taken by calling
// malloc directly is not counted.
std::atomic<long long> heap_now{0};
std::atomic<long long> heap_peak{0};
// Adds the block, then raises the peak with a compare-and-swap loop. A failed exchange reloads
// peak, so the loop ends as soon as this thread stores its value or another thread has stored one
// at least as high.
void note_alloc(void* p) {
  if (!p) return;
  const long long now = heap_now += static_cast<long long>(malloc_usable_size(p));
  long long peak = heap_peak.load();
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
}
}  // namespace

void* operator new(std::size_t n) {
  // malloc(0) may return null, which the next line would take for exhaustion, so a zero-size
  // request asks for one byte. The array form forwards here, so a block is counted once.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](std::size_t n) {
  return operator new(n);
}
void operator delete(void* p) noexcept {
  if (!p) return;
  // The size has to be read before free; afterwards the pointer may not be queried.
  heap_now -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}
void operator delete[](void* p) noexcept {
  operator delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace {

namespace fs = std::filesystem;
using velkor::testing::app_tools::pattern_replace;
using velkor::testing::app_tools::view_file;

using Project = velkor::testing::BenchProject;

fs::path shm_or_tmp() {
  return fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
}

// Appends whole lines until 10 MiB is reached, so the text ends with a newline and overshoots by
// less than one line. With kind 0 a line is 61 bytes, giving 171,898 lines and 10,485,778 bytes,
// 18 over. The 200 spare bytes reserved cover that overshoot without a reallocation.
std::string ten_mib(int kind) {
  static const char* const LINES[] = {
      "the quick brown fox jumps over the lazy dog, 0123456789 abcd",
      "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xe4\xb8\x96\xe7\x95\x8c "
      "\xf0\x9f\x98\x80\xf0\x9f\x98\x81 \xd0\xbc\xd0\xb8\xd1\x80 \xe6\x9d\xb1\xe4\xba\xac"};
  const std::string line = LINES[kind == 2 ? 1 : 0];
  const std::string end = kind == 1 ? "\r\n" : "\n";
  std::string s;
  s.reserve((10 << 20) + 200);
  while (s.size() < (10u << 20)) s += line + end;
  return s;
}

// kind 0: ASCII LF; 1: ASCII CR LF; 2: multi-byte characters; 3: ASCII LF, the last 2,000 lines.
void BM_ViewFileTenMiB(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  Project p(shm_or_tmp());
  const std::string content = ten_mib(kind == 3 ? 0 : kind);
  // The temporary stream closes at the end of this statement, so the file is fully written before
  // the first view_file call.
  std::ofstream(p.root / "big.txt", std::ios::binary) << content;
  const long long lines = std::count(content.begin(), content.end(), '\n');
  // Both ends are inclusive, hence 1999: with 171,898 lines the range is 169,899 to 171,898,
  // exactly 2,000 lines.
  const long long start = kind == 3 ? lines - 1999 : 1;
  const long long end = kind == 3 ? lines : 2000;
  long long peak_over = 0;
  for (auto _ : state) {
    const long long before = heap_now.load();
    // Restarting the peak from the current level keeps the file content and earlier iterations out
    // of the figure.
    heap_peak.store(before);
    std::string out = view_file("big.txt", start, end);
    const long long peak = heap_peak.load() - before;
    // Keeps the worst iteration. As peak_over starts at 0, a call that peaks below twice its
    // result size reports 0, not a negative number.
    peak_over = std::max(peak_over, peak - 2 * static_cast<long long>(out.size()));
    benchmark::DoNotOptimize(out);
  }
  state.counters["peak_heap_minus_2x_result_KiB"] = static_cast<double>(peak_over) / 1024.0;
}
BENCHMARK(BM_ViewFileTenMiB)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Takes a copy because it sorts. An even count yields the upper middle value: {1, 2, 3, 4} gives
// 3. An empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// range(0): 1 on tmpfs, 0 in TMPDIR. One sweep over 10,000 files of 4 KiB with a checkpoint and
// an open attempt, then a sweep in which nothing matches.
void BM_PatternReplaceTree(benchmark::State& state) {
  for (auto _ : state) {
    Project p(state.range(0) ? shm_or_tmp() : fs::temp_directory_path());
    std::string body;
    while (body.size() < 4096 - 40) body += "lorem ipsum dolor sit amet ";
    // Cuts the filler to 4,066 bytes; with the three names and their separators (9 + 10 + 10) each
    // file comes to 4,095 bytes.
    body.resize(4096 - 30);
    const std::string file =
        "old_name " + body.substr(0, 2000) + " old_name " + body.substr(2000) + " old_name\n";
    std::vector<std::string> paths;
    // A smoke run: 50 files.
    const int folders = velkor::testing::bench_size(100, 5);
    const int per_folder = velkor::testing::bench_size(100, 10);
    for (int d = 0; d < folders; ++d) {
      fs::create_directories(p.root / ("d" + std::to_string(d)));
      for (int f = 0; f < per_folder; ++f) {
        paths.push_back("d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt");
        std::ofstream(p.root / paths.back(), std::ios::binary) << file;
      }
    }
    velkor::checkpoints::create_new_checkpoint(*p.app);
    auto attempt = velkor::checkpoints::begin_attempt(*p.app);
    std::vector<double> calls;
    const auto sweep_start = std::chrono::steady_clock::now();
    for (const auto& path : paths) {
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(pattern_replace(path, "\\bold_name\\b", "new_name"));
      calls.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    const double sweep =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - sweep_start).count();
    // The first sweep has replaced the occurrences, so the same pattern now finds nothing and this
    // times the search alone.
    std::vector<double> again;
    for (const auto& path : paths) {
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(pattern_replace(path, "\\bold_name\\b", "new_name"));
      again.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    state.counters["median_call_ms"] = median(calls);
    state.counters["sweep_s"] = sweep;
    state.counters["median_nomatch_call_ms"] = median(again);
    state.counters["modified_files"] = static_cast<double>(p.record->modified_files().size());
  }
}
// The counters are assigned inside the loop, so a further iteration would overwrite them; one
// iteration is fixed.
BENCHMARK(BM_PatternReplaceTree)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);

void BM_PatternReplaceTenMiB(benchmark::State& state) {
  Project p(shm_or_tmp());
  std::string content;
  while (content.size() < (10u << 20))
    content += "x = old_name(a, b) + other_value * 2;\nfoo bar baz qux quux corge grault\n";
  for (auto _ : state) {
    state.PauseTiming();
    // The previous call replaced the matches, so the file is rewritten, untimed, before each one;
    // otherwise later iterations would find nothing. Each content pair of 72 bytes holds one
    // match, 145,636 in all.
    std::ofstream(p.root / "big.txt", std::ios::binary) << content;
    velkor::checkpoints::create_new_checkpoint(*p.app);
    state.ResumeTiming();
    benchmark::DoNotOptimize(pattern_replace("big.txt", "\\bold_name\\b", "new_name"));
  }
}
BENCHMARK(BM_PatternReplaceTenMiB)->Unit(benchmark::kMillisecond)->Iterations(5);

// range(0): 0 the nested-quantifier limit, 1 the deadline (lowered to 1 s) over a 1 MiB line.
void BM_PatternReplaceStops(benchmark::State& state) {
  Project p(shm_or_tmp());
  if (state.range(0) == 0) {
    // The closing "!" keeps (a+)+$ from matching, while a backtracking engine can split the 40
    // letters between the two quantifiers in exponentially many ways.
    std::ofstream(p.root / "f.txt") << std::string(40, 'a') << "!";
  } else {
    std::string line;
    while (line.size() < (1u << 20)) line += "ab";
    // 524,288 repeats of "ab" with no newline and no "c", so (?:ab)*c can never match.
    std::ofstream(p.root / "f.txt") << line;
    velkor::ai::tools::pattern_replace::detail::set_deadline_seconds(1.0);
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(
        pattern_replace("f.txt", state.range(0) == 0 ? "(a+)+$" : "(?:ab)*c", "x"));
  // The deadline is set through a free function, not held by the project, so 1.0 must not be left
  // in place after the loop.
  velkor::ai::tools::pattern_replace::detail::set_deadline_seconds(0);
}
BENCHMARK(BM_PatternReplaceStops)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

VELKOR_BENCHMARK_MAIN()
