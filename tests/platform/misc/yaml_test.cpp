/*
 * Checks the YAML reader and writer: how plain scalars get their types, what the reader refuses,
 * and how values are written back. Loading and dumping are first tested apart against exact texts,
 * then joined in a round trip that must return the same values and key order. The truthiness test
 * stands alone and works on JSON values directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/misc/misc.hpp"

namespace misc = velkor::platform::misc;
using misc::Json;

namespace {

struct ScalarCase {
  const char* yaml;
  Json expected;
};

TEST(YamlScalars, Yaml11Rules) {
  // Leading 0 means octal, so 010 is 8, while 08 stays text because 8 is no octal digit. A colon
  // means base 60: 1:30 is 1 * 60 + 30 = 90. An exponent counts only with both a dot and a sign,
  // so 1e3 and 1.0e5 stay text.
  const ScalarCase cases[] = {
      {"yes", true},
      {"Yes", true},
      {"YES", true},
      {"no", false},
      {"No", false},
      {"NO", false},
      {"true", true},
      {"True", true},
      {"TRUE", true},
      {"false", false},
      {"False", false},
      {"FALSE", false},
      {"on", true},
      {"On", true},
      {"ON", true},
      {"off", false},
      {"Off", false},
      {"OFF", false},
      {"yEs", "yEs"},
      {"tRue", "tRue"},
      {"y", "y"},
      {"n", "n"},
      {"Y", "Y"},
      {"N", "N"},
      {"~", nullptr},
      {"null", nullptr},
      {"Null", nullptr},
      {"NULL", nullptr},
      {"", nullptr},
      {"10", 10},
      {"+5", 5},
      {"-0", 0},
      {"1_000", 1000},
      {"0x1F", 31},
      {"0b101", 5},
      {"010", 8},
      {"1:30", 90},
      {"08", "08"},
      {"0o17", "0o17"},
      {"1e3", "1e3"},
      {"1.0e5", "1.0e5"},
      {"1.0", 1.0},
      {"1.", 1.0},
      {".5", 0.5},
      {"1.0e+5", 1.0e5},
      {"'yes'", "yes"},
      {"\"false\"", "false"},
      {"'10'", "10"},
      {"hello world", "hello world"},
  };
  for (const auto& c : cases) {
    Json doc = misc::yaml_load(std::string("k: ") + c.yaml);
    EXPECT_EQ(doc["k"], c.expected) << c.yaml;
    // Compares the type too, so an integer cannot pass for 1.0 should equality alone let the two
    // match.
    EXPECT_EQ(doc["k"].type(), c.expected.type()) << c.yaml;
  }
}

TEST(YamlScalars, InfinityAndNan) {
  Json doc = misc::yaml_load("a: .inf\nb: -.Inf\nc: .nan\n");
  EXPECT_TRUE(std::isinf(doc["a"].get<double>()) && doc["a"].get<double>() > 0);
  EXPECT_TRUE(std::isinf(doc["b"].get<double>()) && doc["b"].get<double>() < 0);
  EXPECT_TRUE(std::isnan(doc["c"].get<double>()));
}

TEST(YamlLoad, KeyOrderAndRepeatedKeys) {
  Json doc = misc::yaml_load("b: 1\na: 2\nb: 3\n");
  ASSERT_TRUE(doc.is_object());
  // A repeated key takes the last value but keeps its first position, so b stays ahead of a.
  EXPECT_EQ(doc.dump(), R"({"b":3,"a":2})");
}

TEST(YamlLoad, RejectsWhatCannotBeRead) {
  for (const char* bad : {"a: !custom x\n", "a: 1\n---\nb: 2\n", "a: [1, 2\n", "- a\nb: c\n",
                          "!!python/object:os.system x\n"}) {
    EXPECT_THROW(misc::yaml_load(bad), misc::YamlError) << bad;
  }
  // The tag overrides the usual typing: without it, 10 would load as an integer.
  EXPECT_EQ(misc::yaml_load("a: !!str 10\n")["a"], "10");
  EXPECT_TRUE(misc::yaml_load("").is_null());
}

// Builds lists inside lists, one bracket pair per level: 2 gives [[]].
std::string nested(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']');
}

// A file that cannot be opened gives an empty text, not an error; the alias test would then fail
// because an empty text loads as null instead of throwing.
std::string fixture(const char* name) {
  std::ifstream in(std::string(VELKOR_MISC_FIXTURES) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Hostile texts are refused before they can take memory or stack; the limits themselves pass.
TEST(YamlLoad, BoundedInSizeNodesAndDepth) {
  const std::string bomb = fixture("alias_bomb.yaml");
  // Shows that the refusal below is not about length: the flat list further down is far longer and
  // loads.
  ASSERT_LT(bomb.size(), 1000u);
  EXPECT_THROW(misc::yaml_load(bomb), misc::YamlError);
  // Every use of an alias counts: 4 uses of a 3-item list are 4 + 4 * 3 nodes, not 1 + 3.
  EXPECT_EQ(misc::yaml_load("a: &a [1, 2, 3]\nb: [*a, *a, *a]\n")["b"].size(), 3u);

  EXPECT_NO_THROW(misc::yaml_load(nested(static_cast<int>(misc::YAML_MAX_DEPTH))));
  EXPECT_THROW(misc::yaml_load(nested(static_cast<int>(misc::YAML_MAX_DEPTH) + 1)),
               misc::YamlError);
  EXPECT_THROW(misc::yaml_load(nested(100000)), misc::YamlError);

  // 100,000 nodes in all: the list and its items.
  std::string flat = "[";
  // Runs YAML_MAX_NODES - 1 times, leaving one node for the list itself; the first item goes in
  // without a comma.
  for (std::size_t i = 0; i + 1 < misc::YAML_MAX_NODES; ++i) flat += i ? ",0" : "0";
  EXPECT_EQ(misc::yaml_load(flat + "]").size(), misc::YAML_MAX_NODES - 1);
  EXPECT_THROW(misc::yaml_load(flat + ",0]"), misc::YamlError);

  // The value alone fills the byte limit, so the six bytes around it push the text over.
  const std::string big = "a: '" + std::string(misc::YAML_MAX_BYTES, 'x') + "'\n";
  EXPECT_THROW(misc::yaml_load(big), misc::YamlError);
}

TEST(YamlDump, BlockStyleAndScalarForms) {
  Json v = Json::parse(R"({"login": {"auto": true, "token": "abc.def-123"},
    "balance": {"auto_charge": false, "charge_amount": 25.0, "trigger_balance": 2}, "none": null,
    "list": [1, "two", {"x": 1, "y": [true]}], "empty": {}, "nothing": []})");
  // List items sit at the same column as their key, 25.0 keeps its decimal so that it reads back
  // as a float, and empty containers are written inline.
  EXPECT_EQ(misc::yaml_dump(v),
            "login:\n  auto: true\n  token: abc.def-123\nbalance:\n  auto_charge: false\n"
            "  charge_amount: 25.0\n  trigger_balance: 2\nnone: null\nlist:\n- 1\n- two\n- x: 1\n"
            "  y:\n  - true\nempty: {}\nnothing: []\n");
}

TEST(YamlDump, TextsQuotedWhenNeeded) {
  // Single quotes are the usual form, with an inner quote doubled; texts holding a newline or tab
  // need double quotes, where escapes work.
  struct Case {
    const char* text;
    const char* written;
  } cases[] = {
      {"plain", "plain"},
      {"yes", "'yes'"},
      {"10", "'10'"},
      {"", "''"},
      {"~", "'~'"},
      {"12:30", "'12:30'"},
      {"it's", "'it''s'"},
      {"a: b", "'a: b'"},
      {" lead", "' lead'"},
      {"#x", "'#x'"},
      {"1.5", "'1.5'"},
      {"a\nb", "\"a\\nb\""},
      {"tab\there", "\"tab\\there\""},
      {"-dash", "'-dash'"},
      {"Null", "'Null'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(misc::yaml_dump(Json{{"k", c.text}}), std::string("k: ") + c.written + "\n")
        << c.text;
  }
}

TEST(YamlDump, FloatsInPythonRepr) {
  // 1e16 gains a dot and a signed exponent because the reader would take a bare 1e16 for text.
  struct Case {
    double value;
    const char* written;
  } cases[] = {{10.0, "10.0"},    {25.0, "25.0"},     {1e16, "1.0e+16"},    {0.1, "0.1"},
               {1e-5, "1.0e-05"}, {INFINITY, ".inf"}, {-INFINITY, "-.inf"}, {NAN, ".nan"}};
  for (const auto& c : cases) {
    EXPECT_EQ(misc::yaml_dump(Json{{"k", c.value}}), std::string("k: ") + c.written + "\n");
  }
}

TEST(YamlDump, RoundTripKeepsValuesAndTypes) {
  Json v = Json::parse(R"({"s": ["yes", "10", "", "~", "12:30", "a'b", "x\ny", "ünï", "0x1F",
    "1e3", "true", "null", ".inf", "  pad  ", "a #b", "[x]", "{y}", "*ref", "&a", "!t", "%p", "@q",
    "`r", "|s", ">t", "?u", "-v", ":w", ",x"], "n": [0, -7, 123456789012, 1.5, 1e16, -0.0, 2.0],
    "b": [true, false, null], "nested": {"deep": {"er": [[1, 2], {"k": "v"}]}}})");
  Json back = misc::yaml_load(misc::yaml_dump(v));
  EXPECT_EQ(back, v);
  // The dumped texts also show key order and whether 2.0 kept its decimal, which value equality
  // may let slip.
  EXPECT_EQ(back.dump(), v.dump());
}

TEST(Truthiness, PythonRules) {
  for (const Json& f :
       {Json(false), Json(0), Json(0.0), Json(""), Json(nullptr), Json::array(), Json::object()})
    EXPECT_FALSE(misc::truthy(f)) << f.dump();
  // A text is judged by being empty or not, never by its content, so "false" and "0" count as
  // true.
  for (const Json& t :
       {Json(true), Json(1), Json(-0.5), Json("false"), Json("0"), Json{1}, Json{{"a", 1}}})
    EXPECT_TRUE(misc::truthy(t)) << t.dump();
}

}  // namespace
