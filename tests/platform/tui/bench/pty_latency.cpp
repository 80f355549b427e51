// Drives velkor-tui-demo through a real pseudo-terminal and prints the figures a terminal user
// feels: start to first frame, key to frame end, resize to the re-wrapped frame, RSS and idle CPU.
//   tui-pty-latency [--demo PATH] [--lines N] [--keys K] [--idle-seconds S]
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/tui/bench/figures.hpp"
#include "platform/tui/pty_child.hpp"
#include "support/tui_demo.hpp"

namespace {

using tui_test::PtyChild;
using Clock = PtyChild::Clock;

// Every frame hides the cursor first and shows it at the focused box last.
constexpr std::string_view FRAME_END = "\x1b[?25h";

using tui_bench::ms;
using tui_bench::percentile;

double rss_mib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}

// User plus system CPU time in milliseconds.
double cpu_ms(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool ready(PtyChild& c) {
  if (!c.wait_for("ready", 0, std::chrono::seconds(60))) {
    std::fprintf(stderr, "the demo never showed \"ready\"\n");
    return false;
  }
  c.wait_for(FRAME_END, c.out.find("ready"));
  return true;
}

// Sends `bytes` and waits for the end of the frame it causes.
double round_trip(PtyChild& c, std::string_view bytes, std::string_view also = {}) {
  // Keys come at a fast typist's pace, more than one frame interval apart: back-to-back keys
  // would measure the 16 ms frame pacing rather than the work a key causes.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  c.drain(std::chrono::milliseconds(0));
  std::size_t mark = c.out.size();
  auto t0 = Clock::now();
  if (!c.send(bytes)) return -1;
  if (!also.empty() && !c.wait_for(also, mark)) return -1;
  std::size_t from = also.empty() ? mark : c.out.find(also, mark);
  if (!c.wait_for(FRAME_END, from)) return -1;
  return ms(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string demo = velkor::testing::tui_demo_path();
  int lines = 100000, keys = 200;
  double idle = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--demo") demo = argv[i + 1];
    if (a == "--lines") lines = std::atoi(argv[i + 1]);
    if (a == "--keys") keys = std::atoi(argv[i + 1]);
    if (a == "--idle-seconds") idle = std::atof(argv[i + 1]);
  }

  {
    PtyChild c(demo, {}, 80, 24);
    if (!ready(c)) return 1;
    std::printf("start: first frame %.1f ms after exec (target <= 50)\n",
                ms(Clock::now() - c.started));
    std::printf("memory: empty log RSS %.1f MiB (target <= 15)\n", rss_mib(c.pid()));
    double cpu0 = cpu_ms(c.pid());
    std::this_thread::sleep_for(std::chrono::duration<double>(idle));
    c.drain(std::chrono::milliseconds(0));
    std::printf("idle: CPU %.1f ms over %.0f s (target <= 20 over 10 s)\n", cpu_ms(c.pid()) - cpu0,
                idle);
    c.send("\x11");
    c.wait_status();
  }

  PtyChild c(demo, {"--lines", std::to_string(lines)}, 200, 50);
  if (!ready(c)) return 1;
  std::printf("memory: %d entries RSS %.1f MiB (target <= 60 for 100,000)\n", lines,
              rss_mib(c.pid()));
  std::vector<double> t;
  for (int k = 0; k < keys; ++k) {
    double d = round_trip(c, k % 2 == 0 ? "a" : "\x7f");
    if (d < 0) {
      std::fprintf(stderr, "no frame after key %d\n", k);
      return 1;
    }
    t.push_back(d);
  }
  std::printf(
      "keystroke: key to frame end p50 %.2f ms p99 %.2f ms over %d keys (target p99 <= 16)\n",
      percentile(t, 0.5), percentile(t, 0.99), keys);

  winsize ws{};
  ws.ws_col = 150;
  ws.ws_row = 50;
  std::size_t mark = c.out.size();
  auto t0 = Clock::now();
  ioctl(c.master(), TIOCSWINSZ, &ws);
  if (!c.wait_for("\x1b[2J", mark) || !c.wait_for(FRAME_END, c.out.find("\x1b[2J", mark))) {
    std::fprintf(stderr, "no frame after the resize\n");
    return 1;
  }
  std::printf("resize: first re-wrapped frame %.1f ms after the width change (target <= 50)\n",
              ms(Clock::now() - t0));
  t.clear();
  ws.ws_col = 200;
  ioctl(c.master(), TIOCSWINSZ, &ws);
  for (int k = 0; k < 50; ++k) t.push_back(round_trip(c, k % 2 == 0 ? "a" : "\x7f"));
  std::printf(
      "resize: keys right after a width change p50 %.2f ms p99 %.2f ms (target p99 <= 16)\n",
      percentile(t, 0.5), percentile(t, 0.99));
  c.send("\x11");
  c.wait_status();
  return 0;
}
