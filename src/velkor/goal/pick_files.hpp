#pragma once
// The model step that picks the goal's working set: the files that may change and the files that
// give context.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/async.hpp"
#include "platform/runtime/runtime.hpp"

namespace velkor::env {
class App;
}  // namespace velkor::env

namespace velkor::pick_files {

// The cleaned selection (only files of the scanned tree, each once); [] when the models gave no
// reply. Errors of the model call and a malformed reply reach the caller.
platform::runtime::Async<std::vector<std::string>> pick_files(env::App& app);
// The prompt for the current goal record.
std::string build_prompt(env::App& app);

namespace detail {
// The reply's `files`: [] when absent; ValueError "Invalid 'files' in AI response" (after the
// error log line) when it is no list of texts.
std::vector<std::string> read_selection(const nlohmann::ordered_json& reply);
}  // namespace detail

}  // namespace velkor::pick_files
