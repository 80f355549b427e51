/*
 * Checks a model's call against the tool's declared parameters, runs the tool and returns its
 * text. Binding comes first, so a call with an undeclared name or without a required one throws
 * before the tool starts. The variant held in the descriptor then decides whether the tool is
 * awaited directly or handed to a worker thread, and both paths meet at the length check.
 */
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/errors.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/thread.hpp"
#include "platform/text/text.hpp"
#include "velkor/ai/tools/tool_support.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/settings.hpp"

namespace velkor::ai::tools::tool_support {

namespace rt = platform::runtime;
namespace text = platform::text;

namespace {

// 'a'; 'a' and 'b'; 'a', 'b', and 'c' (Python's wording for missing arguments).
std::string quoted_names(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // With three names, i = 1 puts ", " before the second and i = 2 puts ", and " before the last;
    // two names get " and " without a comma.
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'" + names[i] + "'";
  }
  return out;
}

void bind_arguments(const ToolDescriptor& tool, const Json& args) {
  // This test must precede the loop, since items() on an array would yield indices as if they were
  // argument names.
  if (!args.is_object()) {
    throw rt::ValueError(tool.name + "() argument after ** must be a mapping, not " +
                         text::python_type_name(args));
  }
  // Undeclared names are looked for before missing ones, so a misspelt required argument is
  // reported as unexpected.
  for (const auto& [key, value] : args.items()) {
    bool known = false;
    for (const auto& p : tool.parameters) known = known || p.name == key;
    if (!known) {
      throw rt::ValueError(tool.name + "() got an unexpected keyword argument '" + key + "'");
    }
  }
  std::vector<std::string> missing;
  for (const auto& p : tool.parameters) {
    // Only presence counts: an explicit null satisfies a required parameter here, and its kind is
    // left to the tool.
    if (p.required && !args.contains(p.name)) missing.push_back(p.name);
  }
  if (missing.empty()) return;
  throw rt::ValueError(tool.name + "() missing " + std::to_string(missing.size()) + " required " +
                       "positional argument" + (missing.size() == 1 ? "" : "s") + ": " +
                       quoted_names(missing));
}

}  // namespace

// The descriptor and arguments are taken by value so that they live in the coroutine frame across
// suspension. `app` is only a reference and must outlive the call.
rt::Async<std::string> tool_caller(env::App& app, ToolDescriptor tool_func, Json args) {
  bind_arguments(tool_func, args);
  std::string result;
  if (auto* async_tool = std::get_if<AsyncTool>(&tool_func.call)) {
    result = co_await (*async_tool)(app, std::move(args));
  } else {
    // Waits for the tool even when cancelled: a tool still saving files must not overlap the
    // next attempt, nor write into a goal record that has been replaced.
    result = co_await rt::to_thread_waiting([&app, fn = std::get<SyncTool>(tool_func.call),
                                             args = std::move(args)] { return fn(app, args); });
  }
  if (text::length(result) > env::TOOL_OUTPUT_CHAR_LIMIT) {
    co_return "Tool output is over " + std::to_string(env::TOOL_OUTPUT_CHAR_LIMIT) +
        " characters, modify your request to reduce the output length.";
  }
  co_return result;
}

}  // namespace velkor::ai::tools::tool_support
