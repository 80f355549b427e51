// Frame coalescing, bytes per frame and the latency of the layer's hot paths, on the headless back
// end with the application screen's tree and style sheet. Counters: frames, writes, bytes, and
// p50/p99 in milliseconds where a single figure would hide the tail.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/tui/bench/figures.hpp"
#include "platform/tui/mini_app.hpp"
#include "platform/tui/testing.hpp"
#include "support/program_main.hpp"

namespace {

namespace tui = velkor::platform::tui;
using velkor::platform::tui::testing::Headless;
using Clock = std::chrono::steady_clock;

using tui_bench::ms;
using tui_bench::percentile;

struct Screen {
  Screen(int cols, int rows) : h(app, cols, rows) { h.start(); }
  tui::Log& log() { return app.log(); }
  // Frames and writes of what `fn` causes, drawn as the loop would draw them.
  template <typename F>
  void measure(F fn, benchmark::State& state) {
    auto f0 = app.frames();
    auto w0 = h.write_count();
    h.clear_written();
    fn();
    h.settle();
    state.counters["frames"] = static_cast<double>(app.frames() - f0);
    state.counters["writes"] = static_cast<double>(h.write_count() - w0);
    state.counters["bytes"] = static_cast<double>(h.written().size());
  }
  tui_test::MiniApp app;
  Headless h;
};

// 100,000 entries of 40-120 characters, 1% Markdown.
void fill_big_log(tui::Log& log) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> len(40, 120);
  const std::string words = "lorem ipsum dolor sit amet consectetur adipiscing elit sed do ";
  for (int i = 0; i < 100000; ++i) {
    std::string s;
    int n = len(rng);
    while (static_cast<int>(s.size()) < n) s += words.substr(static_cast<std::size_t>(i % 7) * 3);
    s.resize(static_cast<std::size_t>(n));
    if (i % 100 == 0)
      log.write_markdown("**bold** and `code` in " + s);
    else
      log.write(tui::StyledText(s));
  }
}

void BM_Coalesce1000Writes(benchmark::State& state) {
  Screen s(200, 50);
  int round = 0;
  for (auto _ : state) {
    ++round;
    s.measure(
        [&] {
          for (int i = 0; i < 1000; ++i)
            s.log().write(tui::StyledText(std::to_string(round) + " line " + std::to_string(i)));
        },
        state);
  }
}
BENCHMARK(BM_Coalesce1000Writes)->Unit(benchmark::kMillisecond);

void BM_NoChange(benchmark::State& state) {
  Screen s(200, 50);
  for (auto _ : state) s.measure([] {}, state);
}
BENCHMARK(BM_NoChange);

void BM_TypedCharacter(benchmark::State& state) {
  Screen s(80, 24);
  for (auto _ : state) {
    s.measure([&] { s.h.press("a"); }, state);
    if (s.app.input->text().size() > 60) s.app.input->set_text("");
    s.h.settle();
  }
}
BENCHMARK(BM_TypedCharacter);

void BM_SpinnerFrame(benchmark::State& state) {
  static const char* FRAMES[] = {"\u288e ", "\u280e\u2801", "\u280a\u2811", "\u2808\u2831",
                                 " \u2871", "\u2880\u2870", "\u2884\u2860", "\u2886\u2840"};
  Screen s(80, 24);
  int i = 0;
  s.app.input->set_text(std::string("Working... ") + FRAMES[0]);
  s.h.settle();
  for (auto _ : state) {
    ++i;
    s.measure([&] { s.app.input->set_text(std::string("Working... ") + FRAMES[i % 8]); }, state);
  }
}
BENCHMARK(BM_SpinnerFrame);

// A tall terminal, its log pane mostly blank rows, a line added a frame: the scroll search meets
// many rows alike.
void BM_TallScreenLineAdded(benchmark::State& state) {
  Screen s(120, 200);
  int i = 0;
  for (auto _ : state)
    s.measure([&] { s.log().write(tui::StyledText("line " + std::to_string(++i))); }, state);
}
BENCHMARK(BM_TallScreenLineAdded);

// Runs the loop for `d` of real time, as a terminal session would, drawing only when the frame
// pacing says so (Headless::settle would draw at once).
void run_loop_for(Clock::duration d) {
  auto& l = velkor::platform::runtime::loop();
  auto until = Clock::now() + d;
  while (Clock::now() < until) {
    l.restart();
    if (l.run_one_until(until) == 0)
      std::this_thread::sleep_until(std::min(until, Clock::now() + std::chrono::milliseconds(1)));
  }
}

// A 10 Hz change gives 10 frames a second; a change every millisecond never more than one frame
// per 16 ms; idle, no frame and nothing pending on the loop (no armed timer).
void BM_FramePacing(benchmark::State& state) {
  Screen s(80, 24);
  for (auto _ : state) {
    auto f0 = s.app.frames();
    for (int i = 0; i < 10; ++i) {
      s.app.input->set_text("tick " + std::to_string(i));
      run_loop_for(std::chrono::milliseconds(100));
    }
    state.counters["frames_at_10hz_per_s"] = static_cast<double>(s.app.frames() - f0);
    auto f1 = s.app.frames();
    auto t0 = Clock::now();
    for (int i = 0; i < 320; ++i) {
      s.app.input->set_text("burst " + std::to_string(i));
      run_loop_for(std::chrono::milliseconds(1));
    }
    double burst_ms = ms(Clock::now() - t0);
    double burst_frames = static_cast<double>(s.app.frames() - f1);
    state.counters["burst_ms"] = burst_ms;
    state.counters["burst_frames"] = burst_frames;
    // At most one frame per 16 ms: the first comes at once, each later one 16 ms after the last.
    state.counters["burst_frames_allowed"] = 1 + std::floor(burst_ms / 16.0);
    run_loop_for(std::chrono::milliseconds(50));
    auto f2 = s.app.frames();
    auto w2 = s.h.write_count();
    run_loop_for(std::chrono::milliseconds(500));
    auto& l = velkor::platform::runtime::loop();
    l.restart();
    state.counters["idle_frames"] = static_cast<double>(s.app.frames() - f2);
    state.counters["idle_writes"] = static_cast<double>(s.h.write_count() - w2);
    state.counters["idle_pending_handlers"] =
        static_cast<double>(l.run_one_for(std::chrono::milliseconds(50)));
  }
}
BENCHMARK(BM_FramePacing)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_AppendToFullLog(benchmark::State& state) {
  Screen s(200, 50);
  for (int i = 0; i < 200; ++i) s.log().write(tui::StyledText("filler row " + std::to_string(i)));
  s.h.settle();
  const std::string line(80, 'x');
  int i = 0;
  for (auto _ : state) {
    s.measure([&] { s.log().write(tui::StyledText(line.substr(0, 70) + std::to_string(++i))); },
              state);
  }
}
BENCHMARK(BM_AppendToFullLog);

void BM_KeystrokeBigLog(benchmark::State& state) {
  Screen s(200, 50);
  fill_big_log(s.log());
  s.h.settle();
  for (auto _ : state) {
    std::vector<double> t;
    for (int k = 0; k < 200; ++k) {
      auto t0 = Clock::now();
      s.h.feed(k % 20 == 19 ? "\x7f" : "a");
      s.app.flush_frame();
      t.push_back(ms(Clock::now() - t0));
      s.h.settle();
    }
    state.counters["p50_ms"] = percentile(t, 0.5);
    state.counters["p99_ms"] = percentile(t, 0.99);
  }
}
BENCHMARK(BM_KeystrokeBigLog)->Iterations(1)->Unit(benchmark::kMillisecond);

// A width change draws the re-wrapped rows in view at once; the rest of the log is re-counted in
// slices on the loop. Keys typed meanwhile are handled between slices, as the real loop does.
void BM_ResizeBigLog(benchmark::State& state) {
  Screen s(200, 50);
  fill_big_log(s.log());
  s.h.settle();
  int w = 200;
  for (auto _ : state) {
    w = w == 200 ? 150 : 200;
    s.h.set_auto_settle(false);
    auto t0 = Clock::now();
    s.h.resize(w, 50);  // draws the first frame
    state.counters["first_frame_ms"] = ms(Clock::now() - t0);
    std::vector<double> t;
    int during = 0;
    for (int k = 0; k < 50; ++k) {
      s.h.run_one();  // the loop was busy with a slice when the key came
      during += s.log().recounting() ? 1 : 0;
      std::size_t before = s.app.input->text().size();
      auto k0 = Clock::now();
      s.h.feed(k % 2 == 0 ? "b" : "\x7f");
      while (s.app.input->text().size() == before && s.h.run_one()) {
      }
      s.app.flush_frame();
      t.push_back(ms(Clock::now() - k0));
    }
    while (s.log().recounting() && s.h.run_one()) {
    }
    state.counters["recount_done_ms"] = ms(Clock::now() - t0);
    state.counters["keys_during_recount"] = during;
    state.counters["key_p99_ms"] = percentile(t, 0.99);
    s.h.set_auto_settle(true);
    s.h.settle();
  }
}
BENCHMARK(BM_ResizeBigLog)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_Append100k(benchmark::State& state) {
  for (auto _ : state) {
    Screen s(200, 50);
    auto t0 = Clock::now();
    s.measure(
        [&] {
          for (int i = 0; i < 100000; ++i)
            s.log().write(tui::StyledText("row " + std::to_string(i)));
        },
        state);
    state.counters["ms"] = ms(Clock::now() - t0);
  }
}
BENCHMARK(BM_Append100k)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Paste1MiB(benchmark::State& state) {
  std::string text;
  while (text.size() < (1u << 20)) text += "pasted line of some length, with words in it\n";
  text.resize(1u << 20);
  for (auto _ : state) {
    Screen s(200, 50);
    auto t0 = Clock::now();
    s.measure([&] { s.h.feed("\x1b[200~" + text + "\x1b[201~"); }, state);
    state.counters["ms"] = ms(Clock::now() - t0);
    state.counters["pastes"] = static_cast<double>(s.app.rec.pastes.size());
  }
}
BENCHMARK(BM_Paste1MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Markdown2000Lines(benchmark::State& state) {
  std::string doc;
  for (int i = 0; i < 2000; ++i) {
    switch (i % 10) {
      case 0:
        doc += "## Section " + std::to_string(i) + "\n";
        break;
      case 3:
        doc += "- item with *emphasis* and `code`\n";
        break;
      case 4:
        doc += "  - nested item\n";
        break;
      case 6:
        doc += "> a quoted line of text\n";
        break;
      default:
        doc +=
            "A paragraph line with **strong** words, [a link](https://example.com/x) and "
            "enough text to wrap at eighty columns.\n";
    }
  }
  // Medians over the iterations: one slow page-fault burst should not decide the figure.
  std::vector<double> first, again_ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    tui::Markdown md(doc);
    auto rows = md.layout(120);
    auto t1 = Clock::now();
    auto again = md.layout(80);
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(rows);
    benchmark::DoNotOptimize(again);
    first.push_back(ms(t1 - t0));
    again_ms.push_back(ms(t2 - t1));
  }
  state.counters["parse_layout_120_ms"] = percentile(first, 0.5);
  state.counters["layout_80_ms"] = percentile(again_ms, 0.5);
  state.counters["layout_80_max_ms"] = percentile(again_ms, 1.0);
}
BENCHMARK(BM_Markdown2000Lines)->Unit(benchmark::kMillisecond);

}  // namespace

VELKOR_BENCHMARK_MAIN()
