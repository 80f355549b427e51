/*
 * Checks record types declared as constant tables, from their field order through JSON schema
 * export and reference inlining to validation of a value. Most tests share one small family in
 * which Tree extends Base and reaches Leaf both directly and through Branch. A change to a field
 * table therefore alters several expected results at once. Schemas and error lists are compared as
 * dumped text, which makes number forms and any order the dump shows part of the expectation.
 * Failures are observed as exceptions, whose text and structured errors are both checked.
 */
#include "platform/schema/schema.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkor::platform::schema {
namespace {

// A small family of types of every kind, declared as modules declare theirs.
extern const RecordType Leaf;
constinit const Field LEAF_FIELDS[] = {{"leaf_name", FieldType::TEXT, "The leaf's name"}};
// constinit makes the build fail if this needs run-time initialization, so tables that take its
// address don't depend on start-up order.
constinit const RecordType Leaf{"Leaf", LEAF_FIELDS};
// A list of records names its item type in the fourth member; fields of other kinds leave it out.
constinit const Field BRANCH_FIELDS[] = {
    {"leaves", FieldType::RECORD_LIST, "Leaves.", &Leaf},
    {"count", FieldType::INTEGER, "How many"},
};
constinit const RecordType Branch{"Branch", BRANCH_FIELDS};
constinit const Field BASE_FIELDS[] = {{"flag", FieldType::BOOLEAN, "A flag"}};
constinit const RecordType Base{"Base", BASE_FIELDS};
// The names are deliberately out of alphabetical order, so sorted output would differ from
// declaration order.
constinit const Field TREE_FIELDS[] = {
    {"zebra_branches", FieldType::RECORD_LIST, "Branches", &Branch},
    {"tags", FieldType::TEXT_LIST, "Tags"},
    {"alpha_leaves", FieldType::RECORD_LIST, "Direct leaves", &Leaf},
};
// The third argument is the parent type, whose fields come ahead of these.
constinit const RecordType Tree{"Tree", TREE_FIELDS, &Base};

TEST(Schema, FieldsPutTheBaseFirst) {
  std::vector<std::string_view> names;
  for (const Field& f : Tree.fields()) names.push_back(f.name);
  EXPECT_EQ(names,
            (std::vector<std::string_view>{"flag", "zebra_branches", "tags", "alpha_leaves"}));
  EXPECT_EQ(Tree.name(), "Tree");
  EXPECT_EQ(LIBRARY_NAME, "Schema");
}

// Leaf is reached twice, through Branch and through alpha_leaves, yet has one definition. Base
// gets none, because its flag is merged into Tree's own properties. Titles come from the field
// names, as leaf_name becomes "Leaf Name".
TEST(Schema, ExportFlattensBasesAndListsEveryNestedTypeOnce) {
  const Json expected = Json::parse(R"({
    "$defs": {
      "Branch": {"properties": {
          "leaves": {"description": "Leaves.", "items": {"$ref": "#/$defs/Leaf"}, "title": "Leaves", "type": "array"},
          "count": {"description": "How many", "title": "Count", "type": "integer"}},
        "required": ["leaves", "count"], "title": "Branch", "type": "object"},
      "Leaf": {"properties": {
          "leaf_name": {"description": "The leaf's name", "title": "Leaf Name", "type": "string"}},
        "required": ["leaf_name"], "title": "Leaf", "type": "object"}},
    "properties": {
      "flag": {"description": "A flag", "title": "Flag", "type": "boolean"},
      "zebra_branches": {"description": "Branches", "items": {"$ref": "#/$defs/Branch"}, "title": "Zebra Branches", "type": "array"},
      "tags": {"description": "Tags", "items": {"type": "string"}, "title": "Tags", "type": "array"},
      "alpha_leaves": {"description": "Direct leaves", "items": {"$ref": "#/$defs/Leaf"}, "title": "Alpha Leaves", "type": "array"}},
    "required": ["flag", "zebra_branches", "tags", "alpha_leaves"],
    "title": "Tree",
    "type": "object"})");
  EXPECT_EQ(Tree.json_schema().dump(), expected.dump());
  // A type without nested records omits the key instead of carrying an empty object.
  EXPECT_FALSE(Leaf.json_schema().contains("$defs"));
}

TEST(Schema, InlineRefs) {
  const Json inlined = inline_refs(Tree.json_schema());
  const Json& branch_items = inlined["properties"]["zebra_branches"]["items"];
  EXPECT_EQ(branch_items["title"], "Branch");
  EXPECT_EQ(branch_items["properties"]["leaves"]["items"]["title"], "Leaf");  // two levels deep
  EXPECT_TRUE(inlined.contains("$defs"));  // left for the caller to drop
  // The search covers $defs as well, so Branch's own reference to Leaf must have been replaced
  // there too.
  EXPECT_EQ(inlined.dump().find("$ref"), std::string::npos);
}

// One case for inline_refs. A row sets either expected or error and leaves the other null; error
// must be set whenever expected is null, since it is passed to find().
struct RefRow {
  const char* name;
  const char* schema;
  const char* expected;  // nullptr: ValueError whose text contains `error`
  const char* error;
};

TEST(Schema, InlineRefsTable) {
  // In a pointer, ~1 stands for a slash and ~0 for a tilde, so #/d/a~1b/x~0y walks d, "a/b", "x~y"
  // and yields 1. Array steps count from zero, making #/d/1 pick 6 out of [5, 6]. The cycle row
  // goes from A to B and back to A, while "#" names the whole document, which contains the
  // reference itself.
  const std::vector<RefRow> rows = {
      {"sibling keys dropped",
       R"({"$defs": {"A": {"type": "string"}}, "p": {"$ref": "#/$defs/A", "description": "x"}})",
       R"({"$defs": {"A": {"type": "string"}}, "p": {"type": "string"}})", nullptr},
      {"escaped pointer", R"({"d": {"a/b": {"x~y": 1}}, "p": {"$ref": "#/d/a~1b/x~0y"}})",
       R"({"d": {"a/b": {"x~y": 1}}, "p": 1})", nullptr},
      {"array index", R"({"d": [5, 6], "p": {"$ref": "#/d/1"}})", R"({"d": [5, 6], "p": 6})",
       nullptr},
      {"missing target", R"({"p": {"$ref": "#/$defs/Nope"}})", nullptr, "'#/$defs/Nope'"},
      {"not local", R"({"p": {"$ref": "other.json#/x"}})", nullptr, "'other.json#/x'"},
      {"malformed pointer", R"({"p": {"$ref": "#x"}})", nullptr, "'#x'"},
      {"bad escape", R"({"d": {}, "p": {"$ref": "#/d/~2"}})", nullptr, "'#/d/~2'"},
      {"cycle",
       R"({"$defs": {"A": {"items": {"$ref": "#/$defs/B"}}, "B": {"items": {"$ref": "#/$defs/A"}}}, "p": {"$ref": "#/$defs/A"}})",
       nullptr, "cycle"},
      {"self reference", R"({"p": {"$ref": "#"}})", nullptr, "cycle"},
  };
  for (const RefRow& row : rows) {
    SCOPED_TRACE(row.name);
    const Json schema = Json::parse(row.schema);
    if (row.expected != nullptr) {
      // Parsing and dumping the expected text again removes its whitespace from the comparison.
      EXPECT_EQ(inline_refs(schema).dump(), Json::parse(row.expected).dump());
      continue;
    }
    try {
      inline_refs(schema);
      // Non-fatal, so the remaining rows still run. An exception of another type isn't caught
      // below and fails the test.
      ADD_FAILURE() << "no error";
    } catch (const runtime::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(row.error), std::string::npos) << e.what();
    }
  }
}

// Errors follow field order, base first, and each list item is finished before the next. The value
// yields seven: flag, the numeric leaf_name, the bare 3, leaves and count absent from the empty
// branch, tags, and the null alpha_leaves. The count of 2.0 adds none, as a whole number written
// as a float passes for an integer.
TEST(Schema, ValidationCollectsEveryErrorDepthFirst) {
  const Json value = Json::parse(
      R"({"flag": "no", "zebra_branches": [{"leaves": [{"leaf_name": 1}, 3], "count": 2.0}, {}], "alpha_leaves": null})");
  try {
    Tree.validate(value);
    FAIL() << "no error";
  } catch (const ValidationError& e) {
    // A missing field reports the object that lacks it as its input, which is why tags repeats the
    // whole value. A null counts as present, so alpha_leaves gets a type error instead.
    const Json expected = Json::parse(R"([
      {"type": "bool_type", "loc": ["flag"], "msg": "Input should be a valid boolean", "input": "no"},
      {"type": "string_type", "loc": ["zebra_branches", 0, "leaves", 0, "leaf_name"], "msg": "Input should be a valid string", "input": 1},
      {"type": "model_type", "loc": ["zebra_branches", 0, "leaves", 1], "msg": "Input should be a valid object", "input": 3},
      {"type": "missing", "loc": ["zebra_branches", 1, "leaves"], "msg": "Field required", "input": {}},
      {"type": "missing", "loc": ["zebra_branches", 1, "count"], "msg": "Field required", "input": {}},
      {"type": "missing", "loc": ["tags"], "msg": "Field required", "input": {"flag": "no", "zebra_branches": [{"leaves": [{"leaf_name": 1}, 3], "count": 2.0}, {}], "alpha_leaves": null}},
      {"type": "list_type", "loc": ["alpha_leaves"], "msg": "Input should be a valid list", "input": null}])");
    EXPECT_EQ(e.errors().dump(), expected.dump());
    // The text joins each location with dots, list indexes included, and separates errors with
    // semicolons.
    EXPECT_EQ(std::string(e.what()),
              "7 validation errors for Tree: flag: Input should be a valid boolean; "
              "zebra_branches.0.leaves.0.leaf_name: Input should be a valid string; "
              "zebra_branches.0.leaves.1: Input should be a valid object; "
              "zebra_branches.1.leaves: Field required; zebra_branches.1.count: Field required; "
              "tags: Field required; alpha_leaves: Input should be a valid list");
    EXPECT_EQ(e.title(), "Tree");
    EXPECT_STREQ(e.kind(), "ValidationError");
  }
}

// The rejected value holds a newline, which would break the message in two if input were quoted in
// it. One error also takes the singular wording.
TEST(Schema, ErrorTextStaysOneLineWithoutInputText) {
  try {
    Leaf.validate(Json::parse(R"({"leaf_name": ["line\nbreak"]})"));
    FAIL() << "no error";
  } catch (const ValidationError& e) {
    EXPECT_EQ(std::string(e.what()),
              "1 validation error for Leaf: leaf_name: Input should be a valid string");
  }
}

}  // namespace
}  // namespace velkor::platform::schema
