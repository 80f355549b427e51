/*
 * Fixes the meaning of the path patterns used to ignore or include files. One table runs each case
 * through both should_ignore, given the bare texts, and should_include, given a prepared
 * PathPatterns, so the two cannot drift apart. The other tests check what the default ignore list
 * covers at the root and below it, and that a pattern setting of the wrong shape is refused with a
 * fixed message.
 */
#include <gtest/gtest.h>

#include "platform/runtime/errors.hpp"
#include "velkor/core/default_config.hpp"
#include "velkor/utils/path_patterns.hpp"

namespace velkor::utils {
namespace {

struct Row {
  std::vector<std::string> patterns;
  const char* path;
  bool expected;
};

TEST(PathPatterns, Table) {
  const std::vector<Row> rows = {
      // anchoring and plain paths
      {{"README.md"}, "README.md", true},
      {{"README.md"}, "docs/README.md", false},
      {{"src/app.py"}, "src/app.py", true},
      {{"src/app.py"}, "src/app.pyc", false},
      {{"app.py"}, "src/app.py", false},
      // prefix coverage
      {{"src"}, "src/a/b.py", true},
      {{"src"}, "src", true},
      {{"src"}, "srcx/a.py", false},
      {{"src/*"}, "src/a/b.py", true},
      {{"src/*"}, "src", false},
      // leading ./ or / and trailing /
      {{"./src/"}, "src/a.py", true},
      {{"/build"}, "build/out.o", true},
      {{"build/"}, "build", true},
      // * stays in one component, dots included
      {{"*.py"}, "app.py", true},
      {{"*.py"}, "src/app.py", false},
      {{"*.min.js"}, "x.min.js", true},
      {{"*"}, ".hidden", true},
      {{"src/*.py"}, "src/sub/a.py", false},
      // ?
      {{"a?.txt"}, "ab.txt", true},
      {{"a?.txt"}, "a.txt", false},
      {{"a?.txt"}, "aé.txt", true},
      {{"a?.txt"}, "a/.txt", false},
      // classes
      {{"[abc].py"}, "b.py", true},
      {{"[abc].py"}, "d.py", false},
      {{"[!abc].py"}, "d.py", true},
      {{"[^abc].py"}, "a.py", false},
      {{"file[0-9].txt"}, "file7.txt", true},
      {{"file[0-9].txt"}, "filex.txt", false},
      {{"[].txt"}, "[].txt", true},
      {{"[]].txt"}, "].txt", true},
      {{"[a"}, "[a", true},
      // escapes
      {{"\\*.py"}, "*.py", true},
      {{"\\*.py"}, "a.py", false},
      {{"a\\?"}, "a?", true},
      // **
      {{"**"}, "anything/at/all.txt", true},
      {{"**"}, "x", true},
      {{"**/node_modules"}, "node_modules", true},
      {{"**/node_modules"}, "pkg/a/node_modules", true},
      {{"**/node_modules"}, "pkg/node_modules/dep/index.js", true},
      {{"**/node_modules"}, "pkg/node_modules_x", false},
      {{"src/**"}, "src/a/b/c.py", true},
      {{"src/**/*.py"}, "src/a.py", true},
      {{"src/**/*.py"}, "src/a/b/c.py", true},
      {{"src/**/*.py"}, "lib/a.py", false},
      {{"a**b"}, "axxb", true},
      // case-sensitive
      {{"Readme.md"}, "README.md", false},
      // empty pattern, empty list
      {{""}, "a.py", false},
      {{"/"}, "a.py", false},
      {{}, "a.py", false},
      // any of several
      {{"x", "a.py"}, "a.py", true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(should_ignore(r.path, r.patterns), r.expected)
        << testing::PrintToString(r.patterns) << " vs " << r.path;
    // The same answer is expected from both functions: each only reports whether a pattern
    // matches, and the caller decides what that means.
    EXPECT_EQ(should_include(r.path, PathPatterns(r.patterns)), r.expected);
  }
}

TEST(PathPatterns, DefaultIgnoreListSkipsNestedPackagesAndRepositories) {
  const auto config = default_config::DEFAULT_PROJECT_CONFIG();
  const PathPatterns ignore(pattern_list_setting(config, "ignore"));
  // The list mixes two kinds of pattern: .git, node_modules and .venv are found at any depth,
  // while build, dist and .velkor count only at the root, as the next loop shows. There,
  // .gitignore also proves that .git has to match a whole name.
  for (const char* path : {".git", "vendor/lib/.git", "node_modules", "web/app/node_modules",
                           "pkg/__pycache__", ".venv", "tools/.venv", ".velkor", "build", "dist"})
    EXPECT_TRUE(ignore.matches(path)) << path;
  for (const char* path : {"src/build", "docs/dist", "sub/.velkor", "src/app.py", ".gitignore"})
    EXPECT_FALSE(ignore.matches(path)) << path;
}

TEST(PathPatterns, ListSettingMustBeTexts) {
  using Json = nlohmann::ordered_json;
  // A missing key means no patterns, but a key set to null is an error, as the bad values below
  // show.
  EXPECT_TRUE(pattern_list_setting(Json::object(), "ignore").empty());
  EXPECT_EQ(pattern_list_setting(Json{{"ignore", {"a", "b"}}}, "ignore"),
            (std::vector<std::string>{"a", "b"}));
  for (const Json& bad : {Json{{"ignore", "build"}}, Json{{"ignore", {1, "a"}}},
                          Json{{"ignore", nullptr}}, Json{{"ignore", Json::object()}}}) {
    try {
      pattern_list_setting(bad, "ignore");
      // Records the failure without leaving the loop, so the remaining values are still tried.
      ADD_FAILURE() << bad.dump();
    } catch (const platform::runtime::ValueError& e) {
      EXPECT_STREQ(e.what(),
                   "The 'ignore' setting of .velkor/config.json must be a list of texts.");
    }
  }
}

}  // namespace
}  // namespace velkor::utils
