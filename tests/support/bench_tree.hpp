#pragma once
// What the codebase benchmarks share: the generated source-like tree, the process's peak resident
// size, and a model that answers every batch of summaries at once.

#include <stdlib.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/runtime.hpp"

namespace velkor::testing {

// The bench tree, made once per program: source-like unique text, sizes from a seeded log-normal
// around a median of 3 KiB (about 300 MB for 50,000 files), in `folders` folders of 50 packages.
struct BenchTree {
  std::filesystem::path root;
  std::size_t bytes = 0;
  std::vector<std::string> files;
  BenchTree(int file_count, int folder_count) {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "velkor-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    std::mt19937_64 rng(42);
    std::lognormal_distribution<double> size(std::log(3072.0), 1.2);
    static const char* words[] = {"int",    "return", "const", "auto",  "value", "result",
                                  "for",    "while",  "if",    "else",  "std",   "vector",
                                  "string", "buffer", "count", "index", "node",  "tree"};
    std::vector<std::string> folders;
    for (int d = 0; d < folder_count; ++d) {
      std::string f = "pkg" + std::to_string(d % 50) + "/mod" + std::to_string(d);
      fs::create_directories(root / f);
      folders.push_back(f);
    }
    std::string text;
    for (int i = 0; i < file_count; ++i) {
      const auto want = static_cast<std::size_t>(std::min(size(rng), 400000.0));
      text.clear();
      text += "// file " + std::to_string(i) + "\n";
      while (text.size() < want) {
        text += "  ";
        for (int w = 0; w < 8; ++w) {
          text += words[rng() % 18];
          text += std::to_string(rng() % 1000);
          text += ' ';
        }
        text += ";\n";
      }
      const std::string rel = folders[static_cast<std::size_t>(i) % folders.size()] + "/f" +
                              std::to_string(i) + (i % 3 ? ".cpp" : ".py");
      std::ofstream(root / rel, std::ios::binary) << text;
      bytes += text.size();
      files.push_back(rel);
    }
  }
  ~BenchTree() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  BenchTree(const BenchTree&) = delete;
  BenchTree& operator=(const BenchTree&) = delete;
};

// Resets the peak resident size (VmHWM) of this process; false where the kernel does not let it.
inline bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// The peak resident size since the last reset, in MiB.
inline double peak_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// A summary record of the reply schema for `path`, its summary `summary_chars` long.
inline nlohmann::ordered_json bench_summary(const std::string& path, std::size_t summary_chars) {
  using Json = nlohmann::ordered_json;
  return Json{{"summary", std::string(summary_chars, 's')},
              {"short_summary", std::string(100, 'x')},
              {"dependencies", Json::array({"a.h", "b.h"})},
              {"functions", Json::array({Json{{"name", "f"}, {"summary", "does f"}}})},
              {"filepath", path},
              {"num_lines", 42}};
}

// A model caller that answers a batch's prompt at once, one record per file of the batch.
inline platform::runtime::Async<std::vector<nlohmann::ordered_json>> instant_batch_answer(
    std::string prompt, std::size_t summary_chars = 200) {
  using Json = nlohmann::ordered_json;
  Json list = Json::array();
  const std::string banner = "=============\nFILE CONTENTS\n=============\n\n";
  auto pos = prompt.find(banner) + banner.size();
  while (true) {
    const auto fence = prompt.find("\n```\n", pos);
    if (fence == std::string::npos) break;
    list.push_back(bench_summary(prompt.substr(pos, fence - pos), summary_chars));
    const auto end = prompt.find("\n```\n\n", fence + 5);
    if (end == std::string::npos) break;
    pos = end + 6;
  }
  co_return std::vector<Json>{Json{{"summaries", list}}};
}

}  // namespace velkor::testing
