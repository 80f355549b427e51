/*
 * Checks the reply schemas in three respects: how they are defined, what they export as JSON
 * Schema, and how they judge parsed JSON. The ALL list drives the checks that apply to every type,
 * while tables of rows hold the field descriptions and the validation cases. Exports are compared
 * with golden files read from the source tree, so the run needs VELKOR_SOURCE_DIR or a working
 * directory at the source root. Lookup by name is tested apart, because the map offers only some
 * of the types.
 */
#include "velkor/core/reply_schemas.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/text/text.hpp"

namespace velkor::reply_schemas {
namespace {

using schema::FieldType;
using schema::Json;
using schema::RecordType;
using schema::ValidationError;

// Includes types that occur only inside others, such as FunctionModel. A new schema has to be
// added here to get the definition and golden checks, and in the same place in NamesInOrder.
const std::vector<const RecordType*> ALL = {
    &FunctionModel, &FileSummaryModel, &ExtendedFileSummaryModel,
    &Summaries,     &Selections,       &Questions,
    &ClarifiedGoal, &Proposal,         &FileDelta,
    &GoalDeltas,    &FailedTest,       &FailedTestList,
    &CommandDesc,   &FinalCommands};

// Reads the golden export for a type name. A file that cannot be opened yields an empty string
// instead of an error, so the caller has to test for that.
std::string golden(std::string_view name) {
  const char* source = std::getenv("VELKOR_SOURCE_DIR");
  // Falls back to the current directory when the variable is unset. Binary mode keeps line endings
  // untranslated, which a byte comparison needs.
  std::ifstream in(std::string(source ? source : ".") + "/tests/velkor/golden/reply_schemas/" +
                       std::string(name) + ".json",
                   std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ReplySchemas, NamesInOrder) {
  std::vector<std::string_view> names;
  for (const RecordType* t : ALL) names.push_back(t->name());
  EXPECT_EQ(names,
            (std::vector<std::string_view>{
                "FunctionModel", "FileSummaryModel", "ExtendedFileSummaryModel", "Summaries",
                "Selections", "Questions", "ClarifiedGoal", "Proposal", "FileDelta", "GoalDeltas",
                "FailedTest", "FailedTestList", "CommandDesc", "FinalCommands"}));
}

// Checks rules that hold for any schema, so that a slip in a new definition is reported by field
// name before one has to read a golden difference.
TEST(ReplySchemas, DefinitionsAreWellFormed) {
  for (const RecordType* t : ALL) {
    SCOPED_TRACE(t->name());
    // Created afresh for each type: a field name must be unique within its type, but may recur in
    // others, as summary does.
    std::set<std::string_view> names;
    for (const auto& f : t->fields()) {
      EXPECT_TRUE(names.insert(f.name).second) << "duplicate field " << f.name;
      // Works in both directions: a list of records must say which record it holds, and no other
      // field type may carry one.
      EXPECT_EQ(f.type == FieldType::RECORD_LIST, f.record != nullptr) << f.name;
      EXPECT_FALSE(f.description.empty());
    }
  }
  // Compares addresses, so the base must be the FileSummaryModel object itself and not an equal
  // copy.
  EXPECT_EQ(ExtendedFileSummaryModel.base(), &FileSummaryModel);
}

// The export as prompts embed it, byte for byte. Goldens change only by hand and on purpose.
TEST(ReplySchemas, ExportsMatchGoldens) {
  for (const RecordType* t : ALL) {
    SCOPED_TRACE(t->name());
    const std::string expected = golden(t->name());
    // Separates an unreadable golden from a wrong export. Being fatal, it ends the test, and the
    // types later in ALL are not compared in that run.
    ASSERT_FALSE(expected.empty()) << "missing golden file";
    // The indent is part of the expected bytes, as is the presence or absence of a final newline
    // in the golden.
    EXPECT_EQ(platform::text::dumps(t->json_schema(), {.indent = 2}), expected);
  }
}

// Spells out the description of each field next to its type, so a changed wording is reported for
// one named field. Inherited fields are listed under FileSummaryModel only, not again for the
// extended type.
TEST(ReplySchemas, Descriptions) {
  struct Row {
    const RecordType* type;
    const char* field;
    const char* description;
  };
  const std::vector<Row> rows = {
      {&FunctionModel, "name", "The name of the function"},
      {&FunctionModel, "summary", "A brief description of what the function does"},
      {&FileSummaryModel, "summary", "A full summary of the file"},
      {&FileSummaryModel, "short_summary", "A brief summary of the file"},
      {&FileSummaryModel, "dependencies", "List of dependencies extracted from the file"},
      {&FileSummaryModel, "functions", "List of functions defined in the file"},
      {&ExtendedFileSummaryModel, "filepath", "The relative file path"},
      {&Summaries, "summaries", "List of extended summaries."},
      {&Selections, "files", "List of relative file paths of files relevant to the goal."},
      {&Questions, "questions", "List of clarifying questions regarding the goal."},
      {&ClarifiedGoal, "clarified_goal",
       "A clear and comprehensive rewritten goal based on the original goal and clarifications."},
      {&Proposal, "text", "The proposal in markdown format."},
      {&Proposal, "files",
       "List of file paths relevant to this proposal, including those to be modified or used as "
       "context."},
      {&Proposal, "dev_time",
       "The time it would take a competent developer to complete the changes in hours."},
      {&FileDelta, "filepath", "Relative path to the new, modified or deleted file."},
      {&FileDelta, "deleted", "True if the file was deleted, false otherwise."},
      {&FileDelta, "explanation", "Explanation of the changes made."},
      {&GoalDeltas, "deltas", "List of new, modified or deleted files with explanations."},
      {&FailedTest, "test_id",
       "A constructed failing test identifier suitable for the project's testing setup. (e.g., "
       "'relative/file/path::test_name_or_function' for pytest)"},
      {&FailedTest, "why_failed", "Explanation of why the test failed."},
      {&FailedTestList, "tests", "List of failing tests"},
      {&CommandDesc, "command", "The shell command"},
      {&CommandDesc, "explanation", "A brief explanation for why this command needs to be run"},
      {&FinalCommands, "commands",
       "List of shell commands that need to be run to complete the goal, including explanations "
       "regarding why these commands need to be run. e.g., installing a library, setting up "
       "environment variables, etc."},
  };
  // Guards the table itself against a lost row; it must be raised when a field is added below.
  ASSERT_EQ(rows.size(), 24u);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.type->name()) + "." + row.field);
    // Looks the text up in the export, not in fields(), so the test also covers the step that
    // copies descriptions into the schema.
    EXPECT_EQ(row.type->json_schema()["properties"][row.field]["description"], row.description);
  }
}

// Shows how inheritance is exported: the base's fields are merged into the derived type instead of
// being referenced.
TEST(ReplySchemas, ExtendedSummaryHasAllFiveFields) {
  const Json exported = ExtendedFileSummaryModel.json_schema();
  // Array order counts: the four base fields come first and the type's own filepath last.
  EXPECT_EQ(
      exported["required"],
      Json::parse(R"(["summary", "short_summary", "dependencies", "functions", "filepath"])"));
  // One definition only, for the record type used by functions. The base gets no entry, since its
  // fields are already merged in.
  EXPECT_EQ(exported["$defs"].size(), 1u);
  EXPECT_TRUE(exported["$defs"].contains("FunctionModel"));
  // A list of records points to its element type by name under $defs.
  EXPECT_EQ(GoalDeltas.json_schema()["properties"]["deltas"]["items"]["$ref"], "#/$defs/FileDelta");
}

// Walks the map and requires three things to agree for each entry: its key, the name of its type,
// and what find_reply_schema returns for that key.
TEST(ReplySchemas, Map) {
  std::vector<std::string_view> keys;
  for (const auto& [key, type] : REPLY_SCHEMAS_MAP) {
    keys.push_back(key);
    EXPECT_EQ(key, type->name());
    EXPECT_EQ(find_reply_schema(key), type);
  }
  // Nine of the fourteen types, in the map's iteration order.
  EXPECT_EQ(keys, (std::vector<std::string_view>{"FileSummaryModel", "Summaries", "Selections",
                                                 "Questions", "ClarifiedGoal", "Proposal",
                                                 "GoalDeltas", "FailedTestList", "FinalCommands"}));
  // An unlisted name gives a null pointer, not an exception. FunctionModel exists but is not in
  // the map; summaries differs from a listed key only in case.
  EXPECT_EQ(find_reply_schema("FunctionModel"), nullptr);
  EXPECT_EQ(find_reply_schema("summaries"), nullptr);
}

// One validation case: a JSON text, the type that judges it, and the outcome expected.
struct ValidationRow {
  const char* name;
  const RecordType* type;
  const char* value;
  // Otherwise a JSON array with one object per error, in the order in which they are reported.
  const char* errors;  // nullptr: valid
  // The whole what() message. It is left null for valid rows, which the loop finishes before
  // reading it.
  const char* text;
};

// Runs each value through validate() and compares both forms of the failure, the structured list
// and the one-line message. All errors of a value are gathered before throwing: the files list
// with 1 and null in it reports two, at files.1 and files.2.
TEST(ReplySchemas, Validation) {
  // No conversion between types takes place: 2.0 counts as an integer, but 2.5, the text "2" and
  // true do not, and 0 is no boolean. A missing field reports the whole enclosing object as its
  // input, a wrong type only the offending value. loc is the path from the root with list
  // positions counted from 0; for a wrong top-level value it is empty, and the message then leaves
  // the path out.
  const std::vector<ValidationRow> rows = {
      {"empty list", &Selections, R"({"files": []})", nullptr, nullptr},
      {"extra keys are ignored", &Questions, R"({"questions": [], "extra": 1})", nullptr, nullptr},
      {"whole float is an integer", &Proposal, R"({"text": "t", "files": [], "dev_time": 2.0})",
       nullptr, nullptr},
      {"dev_time missing", &Proposal, R"({"text": "t", "files": []})",
       R"([{"type": "missing", "loc": ["dev_time"], "msg": "Field required", "input": {"text": "t", "files": []}}])",
       "1 validation error for Proposal: dev_time: Field required"},
      {"dev_time as text", &Proposal, R"({"text": "t", "files": [], "dev_time": "2"})",
       R"([{"type": "int_type", "loc": ["dev_time"], "msg": "Input should be a valid integer", "input": "2"}])",
       "1 validation error for Proposal: dev_time: Input should be a valid integer"},
      {"dev_time fraction", &Proposal, R"({"text": "t", "files": [], "dev_time": 2.5})",
       R"([{"type": "int_type", "loc": ["dev_time"], "msg": "Input should be a valid integer", "input": 2.5}])",
       "1 validation error for Proposal: dev_time: Input should be a valid integer"},
      {"dev_time boolean", &Proposal, R"({"text": "t", "files": [], "dev_time": true})",
       R"([{"type": "int_type", "loc": ["dev_time"], "msg": "Input should be a valid integer", "input": true}])",
       "1 validation error for Proposal: dev_time: Input should be a valid integer"},
      {"deleted as text", &FileDelta,
       R"({"filepath": "a", "deleted": "false", "explanation": "e"})",
       R"([{"type": "bool_type", "loc": ["deleted"], "msg": "Input should be a valid boolean", "input": "false"}])",
       "1 validation error for FileDelta: deleted: Input should be a valid boolean"},
      {"deleted as number", &FileDelta, R"({"filepath": "a", "deleted": 0, "explanation": "e"})",
       R"([{"type": "bool_type", "loc": ["deleted"], "msg": "Input should be a valid boolean", "input": 0}])",
       "1 validation error for FileDelta: deleted: Input should be a valid boolean"},
      {"files as text", &Selections, R"({"files": "a"})",
       R"([{"type": "list_type", "loc": ["files"], "msg": "Input should be a valid list", "input": "a"}])",
       "1 validation error for Selections: files: Input should be a valid list"},
      {"files with bad elements", &Selections, R"({"files": ["a", 1, null]})",
       R"([{"type": "string_type", "loc": ["files", 1], "msg": "Input should be a valid string", "input": 1},
           {"type": "string_type", "loc": ["files", 2], "msg": "Input should be a valid string", "input": null}])",
       "2 validation errors for Selections: files.1: Input should be a valid string; files.2: "
       "Input should be a valid string"},
      {"top-level array", &Selections, R"(["a"])",
       R"([{"type": "model_type", "loc": [], "msg": "Input should be a valid object", "input": ["a"]}])",
       "1 validation error for Selections: Input should be a valid object"},
      {"text is not an object", &Selections, R"("{\"files\": []}")",
       R"([{"type": "model_type", "loc": [], "msg": "Input should be a valid object", "input": "{\"files\": []}"}])",
       "1 validation error for Selections: Input should be a valid object"},
      {"commands element not an object", &FinalCommands, R"({"commands": [1]})",
       R"([{"type": "model_type", "loc": ["commands", 0], "msg": "Input should be a valid object", "input": 1}])",
       "1 validation error for FinalCommands: commands.0: Input should be a valid object"},
      {"summary element lacks fields", &Summaries,
       R"({"summaries": [{"summary": "s", "dependencies": [], "functions": []}]})",
       R"([{"type": "missing", "loc": ["summaries", 0, "short_summary"], "msg": "Field required", "input": {"summary": "s", "dependencies": [], "functions": []}},
           {"type": "missing", "loc": ["summaries", 0, "filepath"], "msg": "Field required", "input": {"summary": "s", "dependencies": [], "functions": []}}])",
       "2 validation errors for Summaries: summaries.0.short_summary: Field required; "
       "summaries.0.filepath: Field required"},
      {"extended summary needs its base fields", &ExtendedFileSummaryModel, R"({"filepath": "a"})",
       R"([{"type": "missing", "loc": ["summary"], "msg": "Field required", "input": {"filepath": "a"}},
           {"type": "missing", "loc": ["short_summary"], "msg": "Field required", "input": {"filepath": "a"}},
           {"type": "missing", "loc": ["dependencies"], "msg": "Field required", "input": {"filepath": "a"}},
           {"type": "missing", "loc": ["functions"], "msg": "Field required", "input": {"filepath": "a"}}])",
       "4 validation errors for ExtendedFileSummaryModel: summary: Field required; short_summary: "
       "Field required; dependencies: Field required; functions: Field required"},
      {"text field null", &ClarifiedGoal, R"({"clarified_goal": null})",
       R"([{"type": "string_type", "loc": ["clarified_goal"], "msg": "Input should be a valid string", "input": null}])",
       "1 validation error for ClarifiedGoal: clarified_goal: Input should be a valid string"},
  };
  for (const ValidationRow& row : rows) {
    SCOPED_TRACE(row.name);
    const Json value = Json::parse(row.value);
    if (row.errors == nullptr) {
      EXPECT_NO_THROW(row.type->validate(value));
      // A valid row has no expected errors to parse, so the failure branch must be skipped.
      continue;
    }
    try {
      row.type->validate(value);
      // Reached only when validate() accepted a value it should refuse; the loop then goes on with
      // the next row.
      ADD_FAILURE() << "no error";
    } catch (const ValidationError& e) {
      // Parsing the expected text and dumping it again removes the line breaks and spacing used in
      // the table, so only the content decides.
      EXPECT_EQ(e.errors().dump(), Json::parse(row.errors).dump());
      // Converted to std::string so that the characters are compared, not two pointers.
      EXPECT_EQ(std::string(e.what()), row.text);
      EXPECT_EQ(e.title(), row.type->name());
    }
  }
}

}  // namespace
}  // namespace velkor::reply_schemas
