/*
 * Checks the Markdown text that render_codebase() builds from a file tree and a map of summaries:
 * the tree, then one short line per file, then a detailed part for each requested target. Small
 * helpers build the inputs, with summaries parsed from JSON so that absent, null and blank fields
 * can be told apart. The tests compare the complete output, down to spaces and final line breaks.
 * One expected text is read from a golden file under the source folder, the others stand in the
 * tests.
 */
#include "velkor/codebase/render_codebase.hpp"
#include "velkor/core/codebase_types.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace velkor::render_codebase {
namespace {

using env::CodebaseNode;
using Json = nlohmann::ordered_json;

// Looks under VELKOR_SOURCE_DIR, or under the current folder when that is unset. A file that
// cannot be opened gives an empty text and no error, so callers have to check for that.
std::string golden(std::string_view name) {
  const char* source = std::getenv("VELKOR_SOURCE_DIR");
  std::ifstream in(std::string(source ? source : ".") + "/tests/velkor/golden/codebase/" +
                   std::string(name));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The root has an empty name and gets no line of its own: the listing starts with its children.
CodebaseNode small_tree() {
  using K = CodebaseNode::Kind;
  return CodebaseNode{
      "",
      K::DIRECTORY,
      {CodebaseNode{"README.md", K::FILE, {}, "text/markdown", 3},
       CodebaseNode{
           "src", K::DIRECTORY, {CodebaseNode{"app.py", K::FILE, {}, "text/x-python", 9}}, "", 0}},
      "",
      0};
}

// Puts the given text in as the value of "data", so it has to be a complete JSON object; parse()
// throws on anything else.
env::SummaryEntry entry(const char* data) {
  return Json::parse(std::string(R"({"checksum":"c","data":)") + data + "}")
      .get<env::SummaryEntry>();
}

env::SummariesMap example_summaries() {
  env::SummariesMap m;
  // The short summary is two spaces, not empty: text of blanks alone has to be treated as missing.
  m["README.md"] = entry(R"({"summary":"","short_summary":"  ","dependencies":[],"functions":[]})");
  m["src/app.py"] = entry(R"({"summary":"Entry point.","short_summary":"Starts the app",
      "dependencies":["src/util.py"],"functions":[{"name":"main","summary":"Runs it."}],
      "filepath":"src/app.py","num_lines":42})");
  return m;
}

TEST(RenderCodebase, WorkedExampleGolden) {
  const auto tree = small_tree();
  const std::string expected = golden("listing_example.md");
  // Without this check a golden file that was not found would show up only as a confusing
  // difference against an empty text.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(render_codebase(&tree, example_summaries(),
                            std::vector<std::string>{"src/app.py", "missing.py"}),
            expected);
}

TEST(RenderCodebase, WithoutTargets) {
  const auto tree = small_tree();
  EXPECT_EQ(render_codebase(&tree, example_summaries()),
            "# Codebase File Structure\n├── README.md\n└── src/\n    └── app.py\n\n"
            "# Short File Summaries\n- `README.md`: No short summary available\n"
            "- `src/app.py`: Starts the app");
  // An empty tree and an empty map still give both headings, with no line break at the end.
  EXPECT_EQ(render_codebase(env::CodebaseTree{}, {}),
            "# Codebase File Structure\n\n# Short File Summaries");
}

TEST(RenderCodebase, ShortListEdgeCases) {
  env::SummariesMap m;
  m["b.py"] = entry(R"({"short_summary":" lead"})");
  m["B.py"] = entry(R"({"short_summary":""})");
  m["a/x.py"] = entry(R"({})");
  m["noentry.py"] = env::SummaryEntry{};
  const std::string head = "# Codebase File Structure\n\n# Short File Summaries";
  // Paths are ordered by byte value, so "B.py" comes before "a/x.py" and "b.py". The text " lead"
  // keeps its own blank after the separating one, hence the two spaces.
  EXPECT_EQ(render_codebase(nullptr, m),
            head +
                "\n- `B.py`: No short summary available\n- `a/x.py`: No short summary available\n"
                "- `b.py`:  lead\n- `noentry.py`: No short summary available");
  // An empty focus list admits nothing; ignore patterns remove; targets leave the short list.
  EXPECT_EQ(render_codebase(nullptr, m, std::nullopt, std::vector<std::string>{}), head);
  // The focus "a" admits what lies below that folder, and an empty ignore list removes nothing.
  EXPECT_EQ(render_codebase(nullptr, m, std::nullopt, std::vector<std::string>{"a"},
                            std::vector<std::string>{}),
            head + "\n- `a/x.py`: No short summary available");
  // Anchored at the root: "*.py" leaves a/x.py in.
  EXPECT_EQ(
      render_codebase(nullptr, m, std::nullopt, std::nullopt, std::vector<std::string>{"*.py"}),
      head + "\n- `a/x.py`: No short summary available");
}

TEST(RenderCodebase, DetailedEdgeCases) {
  env::SummariesMap m;
  // This entry has fields that are present but hold nothing usable: blank dependencies and
  // functions without a name. They are reported as "None specified" and "None listed or all
  // unnamed", while a line count of 0 is a real value and is printed.
  m["t.py"] =
      entry(R"({"summary":"  ","dependencies":["", "  "],"functions":[{"summary":"x"},{"name":""}],
      "num_lines":0})");
  // Here the dependencies are absent, which reads "None listed" instead, and a null line count
  // drops its line altogether. Functions with a name stay even when their summary is blank or
  // missing.
  m["u.py"] = entry(
      R"({"summary":"S","functions":[{"name":"f","summary":" "},{"name":"g"}],"num_lines":null})");
  // A target that the ignore list or the focus would drop still gets its detailed part, once.
  const std::string out =
      render_codebase(nullptr, m, std::vector<std::string>{"u.py", "t.py", "u.py"},
                      std::vector<std::string>{"nothing"}, std::vector<std::string>{"*.py"});
  // The targets were given as u, t, u and come out sorted and without the repeat. The short list
  // is empty, yet both detailed parts are there, so the filters do not reach the targets.
  EXPECT_EQ(out,
            "# Codebase File Structure\n\n# Short File Summaries\n\n# Detailed File Summaries\n"
            "## t.py\n\n**File Summary**: Not provided.\n\n**Dependencies**:\n  None specified.\n\n"
            "**Functions:**\n  None listed or all unnamed.\n\n**Num Lines**: 0\n\n\n"
            "## u.py\n\n**File Summary**:\nS\n\n**Dependencies**: None listed.\n\n**Functions:**\n"
            "  - **f**: No summary provided.\n  - **g**: No summary provided.\n");
}

// A complete entry ends with a line break, as the test above shows, but this fallback text does
// not. The whole output is compared, so an added break would fail here.
TEST(RenderCodebase, EntryWithoutDataEndsWithoutLineBreak) {
  env::SummariesMap m;
  m["a.py"] = Json::parse(R"({"checksum":"c"})").get<env::SummaryEntry>();
  EXPECT_EQ(render_codebase(nullptr, m, std::vector<std::string>{"a.py"}),
            "# Codebase File Structure\n\n# Short File Summaries\n\n# Detailed File Summaries\n"
            "## a.py\nNo summary data available.");
}

}  // namespace
}  // namespace velkor::render_codebase
