/*
 * Joins the catalogue's schemas to the functions that carry the tools out. build_mapping turns
 * each schema into a descriptor, taking its name and parameters from the JSON and its callable
 * from operation(), so the names in both places must match. The callables unpack the argument
 * object into the positional arguments of each tool. The mapping and the two reshaped schema lists
 * are each built on first use from TOOL_SCHEMAS and then kept.
 */
#include "velkor/ai/tools/tools.hpp"

#include <string>
#include <utility>

#include "velkor/ai/tools/fetch_summaries.hpp"
#include "velkor/ai/tools/open_shell.hpp"
#include "velkor/ai/tools/patch_file.hpp"
#include "velkor/ai/tools/pattern_replace.hpp"
#include "velkor/ai/tools/remove_file.hpp"
#include "velkor/ai/tools/safe_shell.hpp"
#include "velkor/ai/tools/save_file.hpp"
#include "velkor/ai/tools/view_file.hpp"

namespace velkor::ai::tools {

namespace ts = tool_support;
using Json = nlohmann::ordered_json;

namespace {

// The argument, or `fallback` when it is absent.
Json arg(const Json& args, const char* name, Json fallback = nullptr) {
  // Only an absent key gets the fallback; a null sent by the model comes back as null. Without
  // "start_line" view_file receives 1, but with "start_line": null it receives null, which arg_int
  // refuses.
  const auto it = args.find(name);
  return it == args.end() ? std::move(fallback) : *it;
}

// Picks the callable by exact name, and its variant type decides how tool_caller runs it. The last
// return has no test of its own, so a tool added to the catalogue needs its own branch above it.
std::variant<ts::SyncTool, ts::AsyncTool> operation(const std::string& name) {
  if (name == "fetch_summaries")
    return ts::SyncTool([](env::App& app, const Json& a) {
      return fetch_summaries::fetch_summaries(app, arg(a, "filepaths"));
    });
  if (name == "view_file")
    return ts::SyncTool([](env::App& app, const Json& a) {
      return view_file::view_file(app, arg(a, "filepath"), arg(a, "start_line", 1),
                                  arg(a, "end_line", 2000));
    });
  if (name == "save_file")
    return ts::SyncTool([](env::App& app, const Json& a) {
      return save_file::save_file(app, arg(a, "filepath"), arg(a, "contents"));
    });
  if (name == "remove_file")
    return ts::SyncTool([](env::App& app, const Json& a) {
      return remove_file::remove_file(app, arg(a, "filepath"));
    });
  if (name == "pattern_replace")
    return ts::SyncTool([](env::App& app, const Json& a) {
      return pattern_replace::pattern_replace(app, arg(a, "filepath"), arg(a, "regex_pattern"),
                                              arg(a, "replace_string"));
    });
  if (name == "patch_file")
    return ts::SyncTool([](env::App& app, const Json& a) {
      // The first three are required and present after binding; an absent expected_replacements
      // arrives as null.
      return patch_file::patch_file(app, arg(a, "filepath"), arg(a, "old_string"),
                                    arg(a, "new_string"), arg(a, "expected_replacements"));
    });
  if (name == "safe_shell")
    return ts::AsyncTool(
        [](env::App& app, Json a) { return safe_shell::safe_shell(app, arg(a, "command")); });
  return ts::AsyncTool([](env::App& app, Json a) {
    return open_shell::open_shell(app, arg(a, "command"), arg(a, "reason"));
  });
}

ToolMapping build_mapping() {
  std::vector<ts::ToolDescriptor> tools;
  for (const auto& schema : TOOL_SCHEMAS()) {
    ts::ToolDescriptor d;
    d.name = schema.at("name").get<std::string>();
    const Json& params = schema.at("parameters");
    for (const auto& [prop, _] : params.at("properties").items()) {
      bool required = false;
      // For view_file this gives filepath true, and start_line and end_line false; bind_arguments
      // reads these flags to find missing arguments.
      for (const auto& r : params.at("required")) required = required || r == prop;
      d.parameters.push_back({prop, required});
    }
    d.call = operation(d.name);
    tools.push_back(std::move(d));
  }
  return ToolMapping(std::move(tools));
}

}  // namespace

const ts::ToolDescriptor* ToolMapping::get(std::string_view name) const noexcept {
  // Compares names exactly, in order. The returned pointer leads into this mapping's own vector,
  // so it is valid only while the mapping lives.
  for (const auto& t : tools_)
    if (t.name == name) return &t;
  return nullptr;
}

const ToolMapping& TOOL_MAPPING() {
  static const ToolMapping mapping = build_mapping();
  return mapping;
}

const Json& OPENAI_TOOL_SCHEMAS() {
  static const Json schemas = ts::openai_shim(TOOL_SCHEMAS());
  return schemas;
}

const Json& GENERIC_TOOL_SCHEMAS() {
  static const Json schemas = ts::generic_shim(TOOL_SCHEMAS());
  return schemas;
}

}  // namespace velkor::ai::tools
