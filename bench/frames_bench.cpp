// The program's frame as a user sees it: the real application (its output pane, its input box
// and style sheet) on the headless terminal, the pane holding a long log of the lines a job
// prints (progress lines of file paths, wrapped explanations, coloured notices, styled pieces
// with links, Markdown replies), at three screen sizes. Each sample runs from the input to the
// end of the frame it causes: a key typed into the box, a page of the pane scrolled with
// Shift+PageUp or Shift+PageDown (one page a frame, or two pages a frame, as when a held key
// repeats faster than frames are drawn, onto rows the pane has not laid out), or a line added
// while the box shows the busy line. The work the loop does after the frame, between events
// (counting rows, laying out the rows around the view), is not timed. Counters: p50_ms and p99_ms
// of the wall time, cpu_ms (the thread's CPU time a frame), frames.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "platform/tui/testing.hpp"
#include "support/bench_timing.hpp"
#include "support/program_main.hpp"
#include "velkor/app/fixture.hpp"

namespace {

namespace tui = velkor::platform::tui;
using velkor::testing::bench_size;
using velkor::testing::BenchClock;
using velkor::testing::ShellFixture;

// Of the order of the log of an /init of a large tree.
const std::size_t LOG_ENTRIES = bench_size<std::size_t>(54000, 2000);
const int SAMPLES = bench_size(300, 8);

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// A path of a project of some depth, 25-80 characters.
std::string project_path(std::mt19937& rng) {
  static const char* DIRS[] = {"src",      "lib",     "include", "tests",    "tools",
                               "platform", "network", "storage", "frontend", "components",
                               "internal", "utils",   "parsers", "codegen",  "third_party"};
  static const char* EXTS[] = {".cpp", ".hpp", ".py", ".ts", ".rs", ".go", ".md", ".json"};
  std::string p;
  int depth = 2 + static_cast<int>(rng() % 4);
  for (int i = 0; i < depth; ++i) p += std::string(DIRS[rng() % 15]) + "/";
  p += "module_" + std::to_string(rng() % 1000) + "_" + DIRS[rng() % 15] + EXTS[rng() % 8];
  return p;
}

std::string words(std::mt19937& rng, std::size_t length) {
  static const char* WORDS[] = {"the",  "change", "keeps",    "every", "caller", "of",
                                "this", "module", "working",  "while", "its",    "tests",
                                "pass", "and",    "returns",  "early", "when",   "nothing",
                                "is",   "left",   "function", "value", "reads",  "once"};
  std::string s;
  while (s.size() < length) {
    if (!s.empty()) s += ' ';
    s += WORDS[rng() % 24];
  }
  return s;
}

// The entries of a job's log: mostly progress lines, some long text that wraps, coloured
// notices, styled pieces with a link, and now and then a Markdown reply.
void fill_log(velkor::velkor::Velkor& app, std::size_t entries) {
  std::mt19937 rng(58);
  for (std::size_t i = 0; i < entries; ++i) {
    unsigned kind = rng() % 100;
    if (kind < 80) {
      app.print("[" + std::to_string(i + 1) + "/" + std::to_string(entries) +
                    "] Analysed (retry): " + project_path(rng),
                "default");
    } else if (kind < 88) {
      app.print(words(rng, 150 + rng() % 250), "default");
    } else if (kind < 93) {
      static const char* STYLES[] = {"green", "yellow", "red", "bold", "dim"};
      app.print("\n" + words(rng, 30 + rng() % 60), STYLES[rng() % 5]);
    } else if (kind < 98) {
      tui::StyledText t("Edited ", "bold");
      t.append(project_path(rng), "#7fbfff");
      t.append(": " + words(rng, 40 + rng() % 60), "");
      t.append(" see ", "");
      t.append("https://example.test/docs/page", "blue link https://example.test/docs/page");
      app.print(t);
    } else {
      app.print("## " + words(rng, 20) + "\n\n" + words(rng, 120) + " **" + words(rng, 12) +
                    "** and `" + project_path(rng) + "`.\n\n- " + words(rng, 50) + "\n- " +
                    words(rng, 70),
                "markdown");
    }
  }
}

struct Program {
  Program(int cols, int rows) {
    f.screen->set_keep_written(false);
    f.screen->set_auto_settle(false);
    f.screen->start();
    f.screen->resize(cols, rows);
    fill_log(*f.app, LOG_ENTRIES);
    f.screen->settle();
    // The pane counts its rows in slices between events; the samples start once it is done.
    f.screen->advance_until([] { return false; }, 0.05);
    f.screen->settle();
  }
  ShellFixture f;
};

// Times `step` (the input, and the loop's work up to the end of the frame it causes) SAMPLES
// times; the loop then runs until it is idle, untimed.
template <typename Step>
void sample(benchmark::State& state, Program& p, Step step) {
  std::vector<double> wall;
  double cpu = 0;
  const auto frames0 = p.f.app->frames();
  for (auto _ : state) {
    const double c0 = thread_cpu_ms();
    const auto t0 = BenchClock::now();
    const auto before = p.f.app->frames();
    step();
    // A frame due sooner than the frame interval waits on a timer: it is drawn now instead.
    while (p.f.app->frames() == before)
      if (!p.f.screen->run_one()) p.f.app->flush_frame();
    wall.push_back(std::chrono::duration<double, std::milli>(BenchClock::now() - t0).count());
    cpu += thread_cpu_ms() - c0;
    p.f.screen->settle();
  }
  const auto frames = static_cast<double>(p.f.app->frames() - frames0);
  std::sort(wall.begin(), wall.end());
  state.counters["p50_ms"] = wall[wall.size() / 2];
  state.counters["p99_ms"] = wall[std::min(wall.size() - 1, wall.size() * 99 / 100)];
  state.counters["cpu_ms"] = frames > 0 ? cpu / frames : 0;
  state.counters["frames"] = frames;
  if (frames < static_cast<double>(wall.size())) state.SkipWithError("a step drew no frame");
}

void BM_KeyTyped(benchmark::State& state) {
  Program p(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  int typed = 0;
  sample(state, p, [&] {
    // A word, a blank, and now and then a backspace, as a user types a goal.
    ++typed;
    p.f.screen->press(typed % 17 == 0 ? "backspace" : typed % 6 == 0 ? " " : "e");
    if (typed % 100 == 0) p.f.app->set_input_text("");
  });
}

void BM_PageScrolled(benchmark::State& state) {
  Program p(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  int n = 0;
  sample(state, p, [&] {
    // Up through the log for 40 pages, down again for 40: each page up shows rows not shown
    // before.
    p.f.screen->press(n++ % 80 < 40 ? "shift+pageup" : "shift+pagedown");
  });
}

void BM_TwoPagesScrolled(benchmark::State& state) {
  Program p(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  int n = 0;
  sample(state, p, [&] {
    // Two keys before the frame: it shows rows two pages away, past those laid out around the
    // view. Up for 20 frames, down again for 20.
    const char* key = n++ % 40 < 20 ? "shift+pageup" : "shift+pagedown";
    p.f.screen->press(key);
    p.f.screen->press(key);
  });
}

void BM_LineAdded(benchmark::State& state) {
  Program p(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  p.f.app->disable_input("Analysing");
  p.f.app->current_tip = "Ctrl+R aborts the running job.";
  p.f.app->spinner_activity = "reading src/platform/network/module_17_codegen.cpp";
  p.f.screen->settle();
  std::mt19937 rng(7);
  std::size_t i = LOG_ENTRIES;
  sample(state, p, [&] {
    ++i;
    p.f.app->print("[" + std::to_string(i) + "/" + std::to_string(2 * LOG_ENTRIES) +
                       "] Analysed (retry): " + project_path(rng),
                   "default");
  });
  p.f.app->enable_input();
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Args({120, 40})->Args({200, 60})->Args({120, 200});
  b->ArgNames({"cols", "rows"});
  b->Iterations(SAMPLES)->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_KeyTyped)->Apply(sizes);
BENCHMARK(BM_PageScrolled)->Apply(sizes);
BENCHMARK(BM_TwoPagesScrolled)->Apply(sizes);
BENCHMARK(BM_LineAdded)->Apply(sizes);

}  // namespace

VELKOR_BENCHMARK_MAIN()
