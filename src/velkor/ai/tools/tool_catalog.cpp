/*
 * Builds the JSON descriptions of the tools that are shown to the models. TOOL_SCHEMAS runs
 * build_schemas on its first call, which assembles each entry through schema and property. The two
 * shell descriptions also take in the detected operating system and shell names, so the first
 * request for the schemas triggers that detection if nothing has done so before. The results are
 * kept in function-local statics, and later calls return references to the same objects.
 */
#include "velkor/ai/tools/tool_catalog.hpp"

#include <utility>
#include <vector>

#include "platform/text/text.hpp"
#include "velkor/utils/shell_command.hpp"

namespace velkor::ai::tools::tool_catalog {

namespace {

using Json = nlohmann::ordered_json;

// Both names sit in one pair so that they come from the same detection. The static is initialised
// once even with concurrent first callers; if detection throws, it stays uninitialised and the
// next call tries again.
const std::pair<std::string, std::string>& environment() {
  static const std::pair<std::string, std::string> env = utils::detect_environment();
  return env;
}

Json property(std::string_view type, std::string_view description) {
  Json p = Json::object();
  p["type"] = type;
  // An array also needs the kind of its elements, and here that is fixed to strings. A parameter
  // holding a list of anything else would need more than the type name that Property carries.
  if (type == "array") p["items"] = Json{{"type", "string"}};
  p["description"] = description;
  return p;
}

// Holds views only, so the texts behind them must last until schema has copied them into the JSON.
struct Property {
  std::string_view name, type, description;
};

// Wraps one tool's properties in an object-typed parameter schema. ordered_json keeps insertion
// order, so the order of the assignments is the order in the printed schema, and the order of
// `properties` becomes the parameter order of the descriptors built in tools.cpp.
Json schema(std::string_view name, std::string_view description,
            const std::vector<Property>& properties, const std::vector<std::string_view>& required,
            bool strict) {
  Json params = Json::object();
  params["type"] = "object";
  // Set to an empty object before the loop, so that a tool without properties would still get {}
  // and not lack the key. The empty array for "required" serves the same end.
  params["properties"] = Json::object();
  for (const auto& p : properties)
    params["properties"][std::string(p.name)] = property(p.type, p.description);
  params["required"] = Json::array();
  for (auto r : required) params["required"].push_back(r);
  // Tells the model what bind_arguments enforces: a name that is not listed is refused.
  params["additionalProperties"] = false;
  Json s = Json::object();
  s["name"] = name;
  s["description"] = description;
  s["parameters"] = std::move(params);
  // The key is left out, not set to false, for the other tools. The strict schemas below list each
  // of their properties as required, as OpenAI's strict mode demands; view_file and patch_file
  // have optional parameters and so pass false.
  if (strict) s["strict"] = true;
  return s;
}

// The allow-list as Python prints a list of texts.
std::string printed_allow_list() {
  // Copies the views into strings for repr, keeping the array's order and its repeated entries, so
  // an edit to the allow-list also changes the text the models read.
  std::vector<std::string> items(ALLOWED_SHELL_COMMANDS.begin(), ALLOWED_SHELL_COMMANDS.end());
  return platform::text::repr(items);
}

constexpr std::string_view COMMAND_DESCRIPTION =
    "The full shell command to execute as a single string (e.g., 'ls -l').";

Json build_schemas() {
  const std::string& os = ENV_OS();
  const std::string& shell = ENV_SHELL();
  Json all = Json::array();
  all.push_back(schema(
      "fetch_summaries",
      "Retrieves file summaries for each relative filepath provided. The summary will contain a "
      "short description of the file's contents. If the file contains class or function "
      "definitions, the summary will include a list of those definitions with their names and "
      "brief descriptions. Each summary will also include details about any imports or "
      "dependencies the file has.",
      {{"filepaths", "array", "List of relative file paths for which to retrieve summaries."}},
      {"filepaths"}, true));
  // The defaults 1 and 2000 are only prose here. The values that apply are the fallbacks in
  // operation() in tools.cpp, so change both together.
  all.push_back(schema(
      "view_file", "Retrieves the contents of a file.",
      {{"filepath", "string", "Relative path of the file to read."},
       {"start_line", "integer", "1-based starting line number for reading; defaults to 1."},
       {"end_line", "integer",
        "1-based ending line number (inclusive); defaults to 2000. If this exceeds the file's "
        "total lines, it reads to the end."}},
      {"filepath"}, false));
  all.push_back(
      schema("save_file",
             "Writes content to a file. Creates the file if it doesn't exist (including parent "
             "directories) and overwrites it if it does.",
             {{"filepath", "string", "Relative path of the file to write to."},
              {"contents", "string", "The full content to write to the file."}},
             {"filepath", "contents"}, true));
  all.push_back(schema("remove_file", "Deletes a file at the specified relative path.",
                       {{"filepath", "string", "Relative path of the file to delete."}},
                       {"filepath"}, true));
  all.push_back(schema(
      "pattern_replace",
      "Finds and replaces text in a file using a regular expression. All occurences of the regex "
      "pattern will be replaced. This tool modifies the file in place.",
      {{"filepath", "string", "Relative path of the file to modify."},
       {"regex_pattern", "string", "The regular expression pattern to find."},
       {"replace_string", "string", "The string to replace the found pattern with."}},
      {"filepath", "regex_pattern", "replace_string"}, true));
  // `expected_replacements` is missing from the required list, so a call may omit it; operation()
  // in tools.cpp then passes null to the tool.
  all.push_back(schema(
      "patch_file",
      "Replaces an exact string in a file with a new string. For precision, the `old_string` must "
      "be a literal string that uniquely identifies the target text, including surrounding lines "
      "for context. By default, it expects exactly one match. Use `expected_replacements` to "
      "handle a specific number of multiple matches. Always use the view_file tool to examine the "
      "file's current content before attempting a text replacement.",
      {{"filepath", "string", "Relative path of the file to modify."},
       {"old_string", "string",
        "The exact literal text to replace, preferably unescaped. For single replacements "
        "(default), include at least 3 lines of context BEFORE and AFTER the target text, "
        "matching whitespace and indentation precisely. For multiple replacements, specify "
        "`expected_replacements` parameter. If this string is not the exact literal text (i.e. "
        "you escaped it) or does not match exactly, the tool will fail."},
       {"new_string", "string",
        "The exact literal text to replace `old_string` with, preferably unescaped. Provide the "
        "EXACT text. Ensure the resulting code is correct and idiomatic."},
       {"expected_replacements", "integer",
        "Optional. The exact number of occurrences to replace. Defaults to 1 if not specified. "
        "Use when you want to replace multiple occurrences."}},
      {"filepath", "old_string", "new_string"}, false));
  // schema takes its description as a view, so the joined text is held in a named string while the
  // call copies it into the JSON.
  const std::string safe_description =
      "Executes a shell command and returns its output. Environment: OS=" + os +
      ", shell=" + shell +
      ". Commands are limited to those in the following allow list and specific linting, testing "
      "and build commands: " +
      printed_allow_list() + ". The 'find' command does not support '-exec' or '-execdir'.";
  all.push_back(schema("safe_shell", safe_description, {{"command", "string", COMMAND_DESCRIPTION}},
                       {"command"}, true));
  const std::string open_description =
      "Executes a shell command and returns its output. Environment: OS=" + os +
      ", shell=" + shell +
      ". Some commands may require user permission which could could be denied.";
  // Both arguments are required, so a call without a reason fails in bind_arguments before the
  // tool is started.
  all.push_back(
      schema("open_shell", open_description,
             {{"command", "string", COMMAND_DESCRIPTION},
              {"reason", "string",
               "A short note (<150 chars) informing the user about why this command needs to be "
               "executed."}},
             {"command", "reason"}, true));
  return all;
}

}  // namespace

const std::string& ENV_OS() {
  return environment().first;
}

const std::string& ENV_SHELL() {
  return environment().second;
}

// The reference stays valid for the rest of the program, and tools.cpp derives its mapping and
// both shaped copies from this one array. If building throws, nothing is stored and the next call
// builds again.
const nlohmann::ordered_json& TOOL_SCHEMAS() {
  static const Json schemas = build_schemas();
  return schemas;
}

}  // namespace velkor::ai::tools::tool_catalog
