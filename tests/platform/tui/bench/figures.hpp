#pragma once
// Helpers shared by the layer's benchmark and its pty latency tool.
#include <algorithm>
#include <chrono>
#include <vector>

namespace tui_bench {

inline double ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The p-th fraction (0..1) of the samples, nearest rank.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace tui_bench
