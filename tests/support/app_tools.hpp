/*
 * Forwards each call to the agent tool of the same name, filling in the application from
 * env::get_app(). That lookup happens on every call, so a test must register its application first
 * and may swap it between calls. Arguments stay JSON values, which lets a test pass a wrong type
 * or null just as a model could. The file tools return their text directly, while the two shell
 * tools return an Async that has to be run on the loop.
 */
#pragma once
// The agent tools for the registered application, called as the model's round calls them (from
// the loop thread, which may reach the application).

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/runtime/async.hpp"
#include "platform/runtime/runtime.hpp"
#include "velkor/ai/tools/fetch_summaries.hpp"
#include "velkor/ai/tools/open_shell.hpp"
#include "velkor/ai/tools/patch_file.hpp"
#include "velkor/ai/tools/pattern_replace.hpp"
#include "velkor/ai/tools/remove_file.hpp"
#include "velkor/ai/tools/safe_shell.hpp"
#include "velkor/ai/tools/save_file.hpp"
#include "velkor/ai/tools/view_file.hpp"
#include "velkor/core/app.hpp"

namespace velkor::testing::app_tools {

using Json = nlohmann::ordered_json;

inline std::string fetch_summaries(const Json& filepaths) {
  return ai::tools::fetch_summaries::fetch_summaries(env::get_app(), filepaths);
}
inline std::string view_file(const Json& filepath, const Json& start_line = 1,
                             const Json& end_line = 2000) {
  return ai::tools::view_file::view_file(env::get_app(), filepath, start_line, end_line);
}
inline std::string save_file(const Json& filepath, const Json& contents) {
  return ai::tools::save_file::save_file(env::get_app(), filepath, contents);
}
inline std::string remove_file(const Json& filepath) {
  return ai::tools::remove_file::remove_file(env::get_app(), filepath);
}
// Leaving out the last argument passes JSON null, so the tool can tell "no count given" from a
// number.
inline std::string patch_file(const Json& filepath, const Json& old_string, const Json& new_string,
                              const Json& expected_replacements = nullptr) {
  return ai::tools::patch_file::patch_file(env::get_app(), filepath, old_string, new_string,
                                           expected_replacements);
}
inline std::string pattern_replace(const Json& filepath, const Json& regex_pattern,
                                   const Json& replace_string) {
  return ai::tools::pattern_replace::pattern_replace(env::get_app(), filepath, regex_pattern,
                                                     replace_string);
}
// This is a plain function, not a coroutine: the application is looked up when it is called, not
// when the result is awaited.
inline platform::runtime::Async<std::string> safe_shell(Json command) {
  return ai::tools::safe_shell::safe_shell(env::get_app(), std::move(command));
}
inline platform::runtime::Async<std::string> open_shell(Json command, Json reason) {
  return ai::tools::open_shell::open_shell(env::get_app(), std::move(command), std::move(reason));
}

}  // namespace velkor::testing::app_tools
