#pragma once
// What the tool-loop tests share: scripted function calls and a tool's own answer.

#include <string>

#include "platform/runtime/runtime.hpp"
#include "velkor/ai/model_call.hpp"
#include "velkor/ai/tools/tools.hpp"

namespace velkor::testing {

// A scripted function call whose arguments are sent as compact JSON.
inline ai::model_call::Json fcall(const std::string& name, ai::model_call::Json args) {
  return {{"name", name}, {"arguments", std::move(args)}};
}

// What view_file answers for `path`, run through the same dispatcher as the loops.
inline std::string viewed(const std::string& path) {
  return platform::runtime::run_until_complete(
      ai::tools::tool_caller(*ai::tools::TOOL_MAPPING().get("view_file"), {{"filepath", path}}));
}

// Log text without the tools' own progress records.
inline std::string without_tool_lines(const std::string& text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string_view line(text.data() + pos, end - pos);
    if (!line.starts_with("[INFO] [TOOL] ")) out += line;
    pos = end;
  }
  return out;
}

}  // namespace velkor::testing
