// Usage sums with Python's arithmetic, and typed reading of proxy replies.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/errors.hpp"
#include "velkor/ai/model_call.hpp"

namespace mc = velkor::ai::model_call;
namespace rt = velkor::platform::runtime;
using Json = mc::Json;

// Checks the value-level helpers around a model call, without a server: adding up usage, reading
// proxy replies by type, and wording the busy line. Usage records go into totals that keep
// integers and floats apart, and the totals can be shared between copies of the call parameters.
// The reply reader turns missing or wrongly typed members into errors that carry the member's
// path. The reader and busy-line tests are tables, so a new case is one more row.
TEST(UsageTotals, SumsFollowPython) {
  mc::UsageTotals t;
  EXPECT_FALSE(t.any());
  // Fresh totals hold integer zeros, so the cost prints as 0 and not as 0.0.
  EXPECT_EQ(t.as_usage().dump(), R"({"input_tokens":0,"output_tokens":0,"cost":0})");
  t.add(10, 1, 0.01);
  t.add(20, 2, 0.02);
  t.add(30, 3, 0.03);
  EXPECT_TRUE(t.any());
  // Bit-identical to Python's 0.01 + 0.02 + 0.03 added in order.
  EXPECT_EQ(t.sums().dump(), R"({"input_tokens":60,"output_tokens":6,"cost":0.06})");
  // Exact comparison is intended: floating-point addition depends on order, so the expected value
  // is summed in the same order as the calls.
  EXPECT_EQ(t.sums()["cost"].get<double>(), (0.0 + 0.01) + 0.02 + 0.03);
  EXPECT_TRUE(t.sums()["input_tokens"].is_number_integer());

  // Whole numbers become floats once a float is added, and stay floats.
  mc::UsageTotals mixed(5, 5, 1);
  // The constructor keeps the type it is given: cost 1 is an integer until 0.5 is added below.
  EXPECT_TRUE(mixed.sums()["cost"].is_number_integer());
  mixed.add(1.5, 2, 0.5);
  mixed.add(1, 2, 1);
  // Input is 5 + 1.5 + 1 = 7.5 and cost is 1 + 0.5 + 1 = 2.5, while output is 5 + 2 + 2 = 9 and
  // stays an integer because no float was added to it.
  EXPECT_EQ(mixed.sums().dump(), R"({"input_tokens":7.5,"output_tokens":9,"cost":2.5})");
  // as_usage gives whole token counts.
  EXPECT_EQ(mixed.as_usage().dump(), R"({"input_tokens":8,"output_tokens":9,"cost":2.5})");

  // Gemini starts from 0, 0 and 0.0, so its cost is always a float.
  mc::UsageTotals gemini(0, 0, 0.0);
  gemini.add(1, 1, 1);
  EXPECT_TRUE(gemini.sums()["cost"].is_number_float());

  // Booleans are not numbers; a bad record adds nothing.
  mc::UsageTotals strict;
  EXPECT_THROW(strict.add(true, 1, 1), rt::ValueError);
  EXPECT_FALSE(strict.any());
  // The text in output_tokens rejects the whole record: the valid input_tokens of 1 must not be
  // added on its own.
  strict.add_if_usage(Json{{"input_tokens", 1}, {"output_tokens", "2"}, {"cost", 1}});
  strict.add_if_usage(Json::array());
  strict.add_if_usage(nullptr);
  EXPECT_FALSE(strict.any());
  // Member order and the extra member x do not matter; the three usage members are found by name.
  strict.add_if_usage(Json{{"cost", 0.5}, {"input_tokens", 1}, {"output_tokens", 2}, {"x", 1}});
  EXPECT_EQ(strict.as_usage().dump(), R"({"input_tokens":1,"output_tokens":2,"cost":0.5})");

  // Beyond 64 bits the sum goes on as a float instead of overflowing.
  mc::UsageTotals big(INT64_MAX, 0, 0);
  // INT64_MAX + 1 does not fit a signed 64-bit integer, and such an overflow is undefined
  // behaviour in C++, so the sum has to change type first.
  big.add(1, 0, 0);
  EXPECT_TRUE(big.sums()["input_tokens"].is_number_float());
}

TEST(UsageTotals, SpentIsNotedFromPayloads) {
  mc::ModelParams params;
  Json payload = {{"velkor_billing", {{"input_tokens", 3}, {"output_tokens", 4}, {"cost", 0.1}}}};
  mc::note_spent(params.spent, payload);  // no totals: nothing happens
  params.spent = std::make_shared<mc::UsageTotals>();
  // Copying the parameters copies the shared pointer, not the totals, so usage noted through the
  // copy shows up in params.
  mc::ModelParams copy = params;
  mc::note_spent(copy.spent, payload);
  // A null billing member and a payload that is not an object are passed over without an error and
  // leave the totals as they were.
  mc::note_spent(copy.spent, Json{{"velkor_billing", nullptr}});
  mc::note_spent(copy.spent, Json("text"));
  EXPECT_EQ(params.spent->as_usage().dump(), R"({"input_tokens":3,"output_tokens":4,"cost":0.1})");
}

TEST(ReplyReader, DefaultsRequiredMembersAndTypes) {
  mc::ReplyReader r("generic");
  // Prefixes the message with the error kind, since the tables expect a missing member to be a
  // KeyError and a wrong type to be a ValueError. No error gives an empty text.
  auto error_of = [](auto&& f) -> std::string {
    try {
      f();
    } catch (const rt::KeyError& e) {
      return std::string("KeyError ") + e.what();
    } catch (const rt::ValueError& e) {
      return std::string("ValueError ") + e.what();
    }
    return "";
  };
  // Holds one member of each JSON type, so every typed reader below can be given a value of the
  // wrong type.
  const Json obj = Json::parse(R"({"a": null, "t": "x", "n": 1, "b": true, "l": [], "o": {}})");
  // The lambdas refer to r and obj, which must outlive the table. Expected messages show how the
  // path is built: "choices[0].message" and "n" give 'choices[0].message.n', while an empty parent
  // gives just 'o'.
  struct Case {
    std::function<void()> f;
    std::string error;
  };
  const Case cases[] = {
      {[&] { r.payload(std::nullopt); }, "ValueError Malformed generic proxy reply: no payload"},
      {[&] { r.payload(Json(nullptr)); }, "ValueError Malformed generic proxy reply: no payload"},
      {[&] { r.payload(Json::array()); },
       "ValueError Malformed generic proxy reply: 'payload' is not an object"},
      {[&] { r.required(obj, "a"); }, "KeyError 'a'"},
      {[&] { r.required(obj, "missing"); }, "KeyError 'missing'"},
      {[&] { r.text_at(obj, "choices[0].message", "n"); },
       "ValueError Malformed generic proxy reply: 'choices[0].message.n' is not a text"},
      {[&] { r.list_at(obj, "", "o"); },
       "ValueError Malformed generic proxy reply: 'o' is not a list"},
      {[&] { r.object_at(obj, "x", "l"); },
       "ValueError Malformed generic proxy reply: 'x.l' is not an object"},
      {[&] { r.number(obj["b"], "velkor_billing.cost"); },
       "ValueError Malformed generic proxy reply: 'velkor_billing.cost' is not a number"},
      {[&] { r.billing(Json::object()); }, "KeyError 'velkor_billing'"},
      {[&] { r.billing(Json{{"velkor_billing", nullptr}}); }, "KeyError 'velkor_billing'"},
      {[&] { r.billing(Json{{"velkor_billing", 5}}); },
       "ValueError Malformed generic proxy reply: 'velkor_billing' is not an object"},
      {[&] { r.billing(Json{{"velkor_billing", {{"input_tokens", 1}, {"output_tokens", 1}}}}); },
       "KeyError 'cost'"},
      {[&] {
         r.billing(
             Json{{"velkor_billing", {{"input_tokens", 1}, {"output_tokens", "1"}, {"cost", 1}}}});
       },
       "ValueError Malformed generic proxy reply: 'velkor_billing.output_tokens' is not a number"},
      {[&] {
         // The control row: a complete record with three numbers passes, so the rows above fail
         // because of their defects.
         r.billing(
             Json{{"velkor_billing", {{"input_tokens", 1}, {"output_tokens", 1}, {"cost", 1}}}});
       },
       ""},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.f), c.error);
  // Null counts as absent; defaults apply.
  EXPECT_EQ(r.member(obj, "a"), nullptr);
  EXPECT_EQ(r.text_or(obj, "", "a", "dflt"), "dflt");
  EXPECT_EQ(r.text_or(obj, "", "t", "dflt"), "x");
  // Looking up a member in something that is not an object gives null instead of throwing.
  EXPECT_EQ(r.member(Json::array(), "a"), nullptr);
  EXPECT_EQ(mc::index_path(mc::join_path("candidates[0].content", "parts"), 1),
            "candidates[0].content.parts[1]");
}

// What the busy line says as each tool call starts.
TEST(ToolActivity, NamesTheActionFromTheArguments) {
  // An empty activity means that the arguments give nothing to show: a wrong type, blank text, an
  // empty list or a tool without wording.
  struct Row {
    const char* name;
    Json args;
    std::optional<std::string> activity;
  };
  // "pytest " and 80 letters make 87 characters. The expected text keeps the first 57 and adds
  // "...", which makes 60.
  const std::string long_command = "pytest " + std::string(80, 'x');
  const std::vector<Row> rows = {
      {"view_file", {{"filepath", "src/app.py"}}, "reading src/app.py"},
      {"save_file", {{"filepath", "a.txt"}, {"contents", "x"}}, "writing a.txt"},
      {"patch_file", {{"filepath", "src/app.py"}}, "editing src/app.py"},
      {"pattern_replace", {{"filepath", "b.py"}}, "editing b.py"},
      {"remove_file", {{"filepath", "old.py"}}, "removing old.py"},
      {"safe_shell", {{"command", "make   test\n-j4"}}, "running make test -j4"},
      {"open_shell", {{"command", "ls"}, {"reason", "r"}}, "running ls"},
      {"fetch_summaries", {{"filepaths", Json::array({"a.py"})}}, "reading the summary of a.py"},
      {"fetch_summaries",
       {{"filepaths", Json::array({"a.py", "b.py", "c.py"})}},
       "reading the summaries of 3 files"},
      {"safe_shell", {{"command", long_command}}, "running " + long_command.substr(0, 57) + "..."},
      {"fetch_summaries", {{"filepaths", Json::array()}}, std::nullopt},
      {"view_file", {{"filepath", 3}}, std::nullopt},
      {"view_file", {{"filepath", "  "}}, std::nullopt},
      {"view_file", Json::array(), std::nullopt},
      {"final_response", {{"x", 1}}, std::nullopt},
      {"no_such_tool", {{"filepath", "a"}}, std::nullopt},
  };
  // The multi-line command row shows that runs of spaces and newlines become one space, which
  // keeps the activity on a single line.
  for (const auto& r : rows)
    EXPECT_EQ(mc::detail::tool_activity(r.name, r.args), r.activity) << r.name << r.args.dump();
}
