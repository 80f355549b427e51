// The registry: the eight tools by name, run through the dispatcher as a tool loop runs them.

#include "velkor/ai/tools/tools.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <variant>

#include "platform/runtime/runtime.hpp"
#include "velkor/ai/tools/patch_file.hpp"
#include "velkor/ai/tools/safe_shell.hpp"
#include "velkor/ai/tools/tool_fixture.hpp"
#include "velkor/ai/tools/view_file.hpp"

namespace {

namespace tools = velkor::ai::tools;
namespace ts = velkor::ai::tools::tool_support;
namespace rt = velkor::platform::runtime;
using ts::Json;
using velkor::testing::ToolProject;

TEST(ToolRegistry, MappingAndShapes) {
  const auto& mapping = tools::TOOL_MAPPING();
  ASSERT_EQ(mapping.size(), 8u);
  EXPECT_EQ(mapping.get("nope"), nullptr);
  std::size_t i = 0;
  for (const auto& schema : tools::TOOL_SCHEMAS()) {
    const std::string name = schema["name"];
    const auto* d = mapping.get(name);
    ASSERT_NE(d, nullptr) << name;
    EXPECT_EQ((mapping.begin() + static_cast<long>(i))->name, name);
    const auto& props = schema["parameters"]["properties"];
    ASSERT_EQ(d->parameters.size(), props.size());
    std::size_t k = 0;
    for (const auto& [prop, _] : props.items()) {
      EXPECT_EQ(d->parameters[k].name, prop);
      bool required = false;
      for (const auto& r : schema["parameters"]["required"]) required = required || r == prop;
      EXPECT_EQ(d->parameters[k].required, required);
      ++k;
    }
    const bool shell = name == "safe_shell" || name == "open_shell";
    EXPECT_EQ(std::holds_alternative<ts::AsyncTool>(d->call), shell) << name;
    const auto& openai = tools::OPENAI_TOOL_SCHEMAS()[i];
    EXPECT_EQ(openai.begin().key(), "type");
    EXPECT_EQ(openai["name"], name);
    EXPECT_EQ(openai.contains("strict"), schema.contains("strict"));
    EXPECT_EQ(tools::GENERIC_TOOL_SCHEMAS()[i], (Json{{"type", "function"}, {"function", schema}}));
    ++i;
  }
  EXPECT_EQ(&tools::TOOL_SCHEMAS(), &velkor::ai::tools::tool_catalog::TOOL_SCHEMAS());
  EXPECT_EQ(&tools::tool_caller, &ts::tool_caller);
  EXPECT_EQ(&tools::validate_final_response, &ts::validate_final_response);
  EXPECT_EQ(&tools::create_final_response_schema, &ts::create_final_response_schema);
}

std::string call(const std::string& name, Json args) {
  return rt::run_until_complete(
      tools::tool_caller(*tools::TOOL_MAPPING().get(name), std::move(args)));
}

TEST(ToolRegistry, EveryToolByName) {
  ToolProject p;
  std::string big;
  for (int i = 1; i <= 2500; ++i) big += std::to_string(i) + "\n";
  p.write("big.txt", big);
  EXPECT_EQ(call("view_file", {{"filepath", "big.txt"}}),
            velkor::ai::tools::view_file::view_file("big.txt"));
  EXPECT_EQ(call("view_file", {{"filepath", "big.txt"}, {"start_line", 2499}, {"end_line", 2500}}),
            "2499\n2500\n");
  EXPECT_EQ(call("save_file", {{"filepath", "n.txt"}, {"contents", "one two"}}),
            "Successfully wrote to file: n.txt");
  EXPECT_EQ(call("patch_file", {{"filepath", "n.txt"}, {"old_string", "one"}, {"new_string", "1"}}),
            "Successfully performed 1 replacements in 'n.txt'.");
  EXPECT_EQ(call("pattern_replace",
                 {{"filepath", "n.txt"}, {"regex_pattern", "t(w)o"}, {"replace_string", "\\1"}}),
            "Successfully performed 1 replacements in 'n.txt'.");
  EXPECT_EQ(p.read("n.txt"), "1 w");
  EXPECT_EQ(call("remove_file", {{"filepath", "n.txt"}}), "Successfully deleted file: n.txt");
  EXPECT_EQ(call("fetch_summaries", {{"filepaths", Json::array()}})
                .rfind("Error getting file summaries: ", 0),
            0u);
  EXPECT_EQ(call("safe_shell", {{"command", "echo hi"}}),
            rt::run_until_complete(velkor::ai::tools::safe_shell::safe_shell("echo hi")));
  EXPECT_NE(
      call("open_shell", {{"command", "echo hi"}, {"reason", "r"}}).find("\"stdout\": \"hi\\n\""),
      std::string::npos);
  EXPECT_THROW(call("view_file", Json::object()), rt::ValueError);
}

TEST(ToolRegistry, BadInputAcrossTheFileTools) {
  ToolProject p;
  const std::string id = p.checkpoint();
  p.write("keep.txt", "keep");
  std::filesystem::create_directory_symlink(p.outside, p.project.root() / "out");
  const std::vector<std::string> refused = {"../x", "a/../../x", "out/sentinel.txt", "/etc/passwd",
                                            std::string("a\0b", 3)};
  for (const auto& path : refused) {
    SCOPED_TRACE(path);
    for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
             {"view_file", {{"filepath", path}}},
             {"save_file", {{"filepath", path}, {"contents", "x"}}},
             {"remove_file", {{"filepath", path}}},
             {"patch_file", {{"filepath", path}, {"old_string", "k"}, {"new_string", "x"}}},
             {"pattern_replace",
              {{"filepath", path}, {"regex_pattern", "k"}, {"replace_string", "x"}}}}) {
      const std::string text = call(name, args);
      EXPECT_TRUE(text.find("leads outside") != std::string::npos ||
                  text.find("is absolute") != std::string::npos ||
                  text.find("embedded null byte") != std::string::npos)
          << name << ": " << text;
      EXPECT_TRUE(p.sentinel_intact()) << name;
    }
  }
  EXPECT_TRUE(p.record->modified_files().empty());
  EXPECT_FALSE(std::filesystem::exists(p.copy_of(id, "out")));
}

}  // namespace
