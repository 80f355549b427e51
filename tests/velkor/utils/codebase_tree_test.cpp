/*
 * Pins down how a codebase tree is walked, listed, drawn and turned into JSON, and which MIME
 * types count as text. The tree tests share one sample built by two small factories, and its
 * unnamed root stands for the project and never shows up in a result. The walk and the file list
 * keep names as they are, while the drawing escapes control characters so that each node stays on
 * one line. The MIME tests run a fixed table and then check that the file name guesser's types
 * agree with it.
 */
#include <gtest/gtest.h>

#include "platform/misc/misc.hpp"
#include "velkor/core/codebase_types.hpp"
#include "velkor/utils/codebase_tree.hpp"

namespace velkor::utils {
namespace {

using env::CodebaseNode;
using Json = nlohmann::ordered_json;

// The default of one token gives a plain file a count that shows in the JSON form.
CodebaseNode file(std::string name, std::string mime = "text/plain", std::int64_t tokens = 1) {
  return CodebaseNode{std::move(name), CodebaseNode::Kind::FILE, {}, std::move(mime), tokens};
}
CodebaseNode dir(std::string name, std::vector<CodebaseNode> children) {
  return CodebaseNode{std::move(name), CodebaseNode::Kind::DIRECTORY, std::move(children), "", 0};
}

// Order matters here, since the walk and the drawing are compared with fixed lists. The last name
// holds a newline and a control byte to tell raw output from escaped output.
CodebaseNode sample() {
  return dir("", {file("README.md"), file("setup.py"),
                  dir("src", {file("app.py"), dir("lib", {file("util.py")})}),
                  dir("tests", {file("bad\nname\x01.py")})});
}

TEST(CodebaseTree, WalkIsPreOrderWithParentPaths) {
  const auto tree = sample();
  std::vector<std::string> seen;
  // The walk gives the parent's path, not the node's own: util.py comes with "src/lib", and
  // children of the root come with an empty path.
  for (const auto& item : iterate_tree(&tree)) seen.push_back(item.path + "|" + item.node->name);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"|README.md", "|setup.py", "|src", "src|app.py", "src|lib",
                                      "src/lib|util.py", "|tests", "tests|bad\nname\x01.py"}));
  EXPECT_EQ(get_all_files(&tree),
            (std::vector<std::string>{"README.md", "setup.py", "src/app.py", "src/lib/util.py",
                                      "tests/bad\nname\x01.py"}));
  EXPECT_TRUE(iterate_tree(env::CodebaseTree{}).empty());
  EXPECT_TRUE(get_all_files(env::CodebaseTree{}).empty());
}

TEST(CodebaseTree, DrawingGolden) {
  const auto tree = sample();
  EXPECT_EQ(build_tree(&tree), (std::vector<std::string>{
                                   "├── README.md",
                                   "├── setup.py",
                                   "├── src/",
                                   "│   ├── app.py",
                                   "│   └── lib/",
                                   "│       └── util.py",
                                   "└── tests/",
                                   "    └── bad\\nname\\x01.py",
                               }));
  EXPECT_TRUE(build_tree(env::CodebaseTree{}).empty());
  // The root has no line of its own, so a root without children draws nothing.
  const auto root_only = dir("", {});
  EXPECT_TRUE(build_tree(&root_only).empty());
  const auto odd = dir("", {file("a\tb\rc\x7f"
                                 "d\xc2\x85"
                                 "e\xe2\x80\xa8")});
  EXPECT_EQ(build_tree(&odd), std::vector<std::string>{"└── a\\tb\\rc\\x7fd\\x85e\\u2028"});
}

TEST(CodebaseTree, JsonFormRoundTrips) {
  const auto tree = sample();
  const Json j = tree;
  // The text can be compared exactly because ordered_json keeps keys in insertion order.
  EXPECT_EQ(j["children"][0].dump(),
            R"({"name":"README.md","type":"file","mime":"text/plain","tokens":1})");
  EXPECT_EQ(j["children"][2]["type"], "directory");
  const CodebaseNode back = j.get<CodebaseNode>();
  EXPECT_EQ(Json(back), j);
  // An unknown type is an error and does not fall back to a file or a directory.
  EXPECT_THROW(Json::parse(R"({"name":"x","type":"link"})").get<CodebaseNode>(),
               platform::runtime::ValueError);
}

// Case and parameters after a semicolon do not count, and a +json or +xml ending makes a type text
// whatever its main type is.
TEST(TextMime, Table) {
  struct Row {
    const char* mime;
    bool text;
  };
  const Row rows[] = {
      {"text/plain", true},
      {"text/x-python", true},
      {"text/x-c++src", true},
      {"application/json", true},
      {"application/javascript", true},
      {"application/xml", true},
      {"application/x-sh", true},
      {"application/x-shellscript", true},
      {"application/toml", true},
      {"application/yaml", true},
      {"application/x-yaml", true},
      {"application/sql", true},
      {"application/vnd.api+json", true},
      {"image/svg+xml", true},
      {"application/manifest+json", true},
      {"TEXT/PLAIN", true},
      {"text/plain; charset=utf-8", true},
      {"application/octet-stream", false},
      {"image/png", false},
      {"application/pdf", false},
      {"application/zip", false},
      {"application/x-executable", false},
      {"inode/x-empty", false},
      {"application/x-python-code", false},  // compiled bytecode
      {"", false},
  };
  for (const auto& r : rows) EXPECT_EQ(is_text_mime(r.mime), r.text) << r.mime;
}

// The name guess's own table holds source types only: each must count as text.
TEST(TextMime, AgreesWithTheNameTable) {
  for (const auto& [suffix, type] : platform::misc::builtin_name_types())
    EXPECT_TRUE(is_text_mime(type)) << suffix << " " << type;
}

}  // namespace
}  // namespace velkor::utils
