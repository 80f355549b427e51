#pragma once
// What the tool-loop tests share: scripted function calls, a tool's own answer, the rows of their
// tables and a fixture around one family's proxy.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/schema/schema.hpp"
#include "velkor/ai/family_test_support.hpp"
#include "velkor/ai/model_call.hpp"
#include "velkor/ai/tools/tools.hpp"
#include "velkor/core/reply_schemas.hpp"

namespace velkor::env {
class App;
}  // namespace velkor::env

namespace velkor::testing {

// A scripted function call whose arguments are sent as compact JSON.
inline ai::model_call::Json fcall(const std::string& name, ai::model_call::Json args) {
  return {{"name", name}, {"arguments", std::move(args)}};
}

// What view_file answers for `path`, run through the same dispatcher as the loops.
inline std::string viewed(const std::string& path) {
  return platform::runtime::run_until_complete(ai::tools::tool_caller(
      env::get_app(), *ai::tools::TOOL_MAPPING().get("view_file"), {{"filepath", path}}));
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

// One scripted round that views a.txt, billed with these figures.
inline ai::model_call::Json view_round(int input_tokens, double cost) {
  return {{"tool_calls", {fcall("view_file", {{"filepath", "a.txt"}})}},
          {"billing", {{"input_tokens", input_tokens}, {"output_tokens", 1}, {"cost", cost}}}};
}

// Lane steps of one round that views a.txt and then gives the final reply `files`.
inline ai::model_call::Json view_then_final(const ai::model_call::Json& files) {
  return {{{"tool_calls",
            {fcall("view_file", {{"filepath", "a.txt"}}), fcall("final_response", files)}}}};
}

// Lane steps of one round that gives the final reply `files`, then asks to save b.txt (which the
// final reply must leave unsaved).
inline ai::model_call::Json final_then_save(const ai::model_call::Json& files) {
  return {{{"tool_calls",
            {fcall("final_response", files),
             fcall("save_file", {{"filepath", "b.txt"}, {"content", "x"}})}}}};
}

// A row of the final-reply tables of the loops that extend the caller's conversation.
struct FinalReplyRow {
  std::string name;
  ai::model_call::Json steps;
  const platform::schema::RecordType* schema;
  std::vector<std::string> tools;
  std::vector<ai::model_call::Json> replies;
  std::size_t requests;
  std::vector<std::string> roles;  // of the conversation afterwards
};

// The two rows every such table starts with: a view before the final reply, and the final reply
// before a save (which is never run). Each ends after one request with the user's message only.
inline std::vector<FinalReplyRow> final_reply_rows_around_other_calls(
    const ai::model_call::Json& files) {
  return {{"view then final",
           view_then_final(files),
           &reply_schemas::Selections,
           {"view_file"},
           {files},
           1,
           {"user"}},
          {"final then save",
           final_then_save(files),
           &reply_schemas::Selections,
           {"save_file"},
           {files},
           1,
           {"user"}}};
}

// A row of the later-round failure tables: what round three answers, and how the error starts.
struct LaterRoundFailure {
  ai::model_call::Json last_step;
  std::string error;
};

// A signed-in family test in a project holding a.txt, reading what one proxy was sent.
class LoopTest : public FamilyTest {
 protected:
  explicit LoopTest(std::string proxy) : proxy_(std::move(proxy)) {}
  void SetUp() override {
    FamilyTest::SetUp();
    TempProject::write(project.root() / "a.txt", "alpha\nbeta\n");
  }

  static ai::model_call::ModelParams loop_params(
      std::vector<std::string> tools, const platform::schema::RecordType* schema,
      std::shared_ptr<ai::model_call::Json> messages = {},
      std::shared_ptr<ai::model_call::UsageTotals> spent = {}) {
    ai::model_call::ModelParams params;
    params.tools = std::move(tools);
    if (schema) params.response_format = schema;
    params.messages = std::move(messages);
    params.spent = std::move(spent);
    return params;
  }

  // The emulator's records of the proxy's requests, oldest first.
  ai::model_call::Json proxy_requests() const { return emulator().requests("functions." + proxy_); }
  std::vector<ai::model_call::Json> payloads() const {
    std::vector<ai::model_call::Json> out;
    for (const auto& r : proxy_requests()) out.push_back(r["payload"]);
    return out;
  }
  std::vector<ai::model_call::Json> call_params() const {
    std::vector<ai::model_call::Json> out;
    for (const auto& r : proxy_requests()) out.push_back(r["payload"]["call_params"]);
    return out;
  }
  // Every request had the shape the real client sends.
  void expect_clean_shapes(const std::string& row = "") const {
    for (const auto& r : proxy_requests())
      EXPECT_TRUE(r["model"]["shape_errors"].empty()) << row << r["model"].dump();
  }

 private:
  std::string proxy_;
};

}  // namespace velkor::testing
