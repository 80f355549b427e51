// The directives of a goal text and the goal record built from them.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text/regex.hpp"
#include "platform/text/text.hpp"
#include "support/fake_app.hpp"
#include "velkor/core/codebase_types.hpp"
#include "velkor/core/enums.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/goal/compose_issue.hpp"
#include "velkor/goal/directives.hpp"

namespace {

namespace ci = velkor::compose_issue;
namespace env = velkor::env;
using velkor::enums::LlmFamily;
using velkor::enums::ThinkingLevel;
using velkor::testing::FakeApp;
using velkor::testing::ScopedApp;
using Strings = std::vector<std::string>;

// Holds one fake app for the parser to print to. scope_ is built from app_ and so has to be
// declared after it.
class ComposeIssue : public ::testing::Test {
 protected:
  ComposeIssue() : scope_(app_) {}
  // Gives each printed line as "style:text", so a comparison checks the colour, the wording and
  // the order of the warnings.
  Strings warnings() const {
    Strings out;
    for (const auto& p : app_.prints) out.push_back(p.style + ":" + p.text);
    return out;
  }
  FakeApp app_;
  ScopedApp scope_;
};

TEST_F(ComposeIssue, PlainGoalText) {
  const auto r = ci::parse_user_input(app_, "  Add a greeting to hello.py \n");
  EXPECT_EQ(r.goal, "Add a greeting to hello.py");
  EXPECT_TRUE(r.files.empty());
  EXPECT_TRUE(r.focus.empty());
  EXPECT_TRUE(r.ignore.empty());
  EXPECT_TRUE(r.directives.empty());
  EXPECT_EQ(r.thinking, ThinkingLevel::DEFAULT);
  EXPECT_EQ(r.llm_family, std::nullopt);
  for (bool flag : {r.full_auto, r.commit, r.no_commit, r.clarify, r.no_clarify, r.verbose, r.yolo,
                    r.test, r.no_test, r.build, r.no_build})
    EXPECT_FALSE(flag);
  EXPECT_TRUE(warnings().empty());
}

// One input with the values it must give. An empty family means that none was chosen, and warnings
// lists the full expected output.
struct LevelCase {
  std::string input;
  ThinkingLevel level;
  std::optional<LlmFamily> family;
  Strings warnings;
};

// An invalid value prints a warning and leaves a valid one in force, whether it comes before or
// after it. Values are trimmed and put in upper case before the lookup, which the warnings show:
// "straße" is reported as STRASSE. Blank arguments and an unclosed "#file(" count as absent and
// give no warning.
TEST_F(ComposeIssue, ThinkingAndFamilyValues) {
  const std::vector<LevelCase> cases = {
      {"g #thinking(more) #thinking(bogus)",
       ThinkingLevel::MORE,
       {},
       {"yellow:\nInvalid #thinking value: BOGUS"}},
      {"g #thinking(bogus) #thinking(fast)",
       ThinkingLevel::FAST,
       {},
       {"yellow:\nInvalid #thinking value: BOGUS"}},
      {"g #thinking(default)", ThinkingLevel::DEFAULT, {}, {}},
      {"g #THINKING( More )", ThinkingLevel::MORE, {}, {}},
      {"g #thinking(straße)",
       ThinkingLevel::DEFAULT,
       {},
       {"yellow:\nInvalid #thinking value: STRASSE"}},
      {"g #llm-family( openai )", ThinkingLevel::DEFAULT, LlmFamily::OPENAI, {}},
      {"g #llm-family(foo)",
       ThinkingLevel::DEFAULT,
       {},
       {"yellow:\nInvalid #llm-family value: FOO"}},
      {"g #llm-family(gemini) #llm-family(foo)",
       ThinkingLevel::DEFAULT,
       LlmFamily::GEMINI,
       {"yellow:\nInvalid #llm-family value: FOO"}},
      // Thinking warnings come before family warnings, whatever the order in the text.
      {"g #llm-family(x) #thinking(y)",
       ThinkingLevel::DEFAULT,
       {},
       {"yellow:\nInvalid #thinking value: Y", "yellow:\nInvalid #llm-family value: X"}},
      {"g #thinking() #llm-family(  ) #file(", ThinkingLevel::DEFAULT, {}, {}},
  };
  for (const auto& c : cases) {
    // The app collects prints across calls, so each case must start with an empty list.
    app_.prints.clear();
    const auto r = ci::parse_user_input(app_, c.input);
    EXPECT_EQ(r.thinking, c.level) << c.input;
    EXPECT_EQ(r.llm_family, c.family) << c.input;
    EXPECT_EQ(warnings(), c.warnings) << c.input;
  }
}

// One input with the three lists it must give, in the exact order and with any repeats.
struct ListCase {
  std::string input;
  Strings files, focus, ignore;
};

// A file-focus argument goes into both files and focus, and stands before the plain files even
// when written after them. A repeated file is dropped, while a repeated ignore pattern is kept. An
// argument ends at the first ")", so "#file(a(b))" gives "a(b". A comma does not split it, and
// Unicode spaces at its ends are trimmed.
TEST_F(ComposeIssue, FileFocusAndIgnorePatterns) {
  const std::vector<ListCase> cases = {
      {"g #FILE(a) #File-Focus(b)", {"b", "a"}, {"b"}, {}},
      {"g #file(a) #file-focus(b) #file(a)", {"b", "a"}, {"b"}, {}},
      {"g #ignore(x) #ignore(x)", {}, {}, {"x", "x"}},
      {"g #file(   ) #file()", {}, {}, {}},
      {"g #file(a(b))", {"a(b"}, {}, {}},
      {"g #focus( src/** ) #file(a, b)", {"a, b"}, {"src/**"}, {}},
      {"g #file(\u00a0a\u2028)", {"a"}, {}, {}},
  };
  for (const auto& c : cases) {
    const auto r = ci::parse_user_input(app_, c.input);
    EXPECT_EQ(r.files, c.files) << c.input;
    EXPECT_EQ(r.focus, c.focus) << c.input;
    EXPECT_EQ(r.ignore, c.ignore) << c.input;
  }
}

// Detecting a flag is looser than removing it: "#testing" is the only text here that can set test,
// yet it stays in the goal. A directive may also follow a word without a space, as in "x#yolo".
TEST_F(ComposeIssue, FlagsAreRecognisedLoosely) {
  auto r = ci::parse_user_input(app_, "#testing x#yolo #no-test #commit #no-commit #Commit-msg");
  EXPECT_TRUE(r.test);
  EXPECT_TRUE(r.yolo);
  EXPECT_TRUE(r.no_test);
  EXPECT_TRUE(r.commit);
  EXPECT_TRUE(r.no_commit);
  // "#testing" and "#Commit-msg" stay in the text; "x#yolo" loses its directive.
  EXPECT_EQ(r.goal, "#testing x    #Commit-msg");
  // A "no-" directive must not set its positive twin as well.
  r = ci::parse_user_input(app_, "#no-test #no-build #no-clarify");
  EXPECT_FALSE(r.test);
  EXPECT_FALSE(r.build);
  EXPECT_FALSE(r.clarify);
  EXPECT_TRUE(r.no_test && r.no_build && r.no_clarify);
}

TEST_F(ComposeIssue, GoalTextAndDirectivesAsWritten) {
  const auto r = ci::parse_user_input(
      app_, "#FULL-AUTO Fix the bug #file(src/a.py) in #thinking(more) the parser #Verbose");
  // Removing a directive leaves the spaces on both sides of it, hence the double spaces inside the
  // goal. Only the ends are trimmed.
  EXPECT_EQ(r.goal, "Fix the bug  in  the parser");
  EXPECT_EQ(r.directives,
            (Strings{"#FULL-AUTO", "#file(src/a.py)", "#thinking(more)", "#Verbose"}));
  EXPECT_TRUE(r.full_auto);
  EXPECT_TRUE(r.verbose);
  // A goal made only of directives.
  EXPECT_EQ(ci::parse_user_input(app_, "  #commit #yolo  ").goal, "");
}

// Every directive, as written in any letter case: the combined pattern finds it, stripping removes
// it, and the collected directives appended to the stripped goal parse to the same fields.
TEST_F(ComposeIssue, EveryDirectiveRoundTrips) {
  const Strings directives = {
      "#full-auto",      "#clarify",         "#no-clarify", "#yolo",
      "#thinking(more)", "#llm-family(xai)", "#commit",     "#no-commit",
      "#test",           "#no-test",         "#build",      "#no-build",
      "#verbose",        "#file(a.py)",      "#focus(src)", "#file-focus(b.py)",
      "#ignore(*.log)"};
  // Ties the list to the table of patterns: a directive added to the table fails here until the
  // list covers it too.
  ASSERT_EQ(directives.size(), env::DIRECTIVE_REGEX.size());
  for (const auto& d : directives) {
    // Upper case also changes the argument, so "#file(a.py)" is tried as "#FILE(A.PY)" and must
    // come back exactly as written.
    for (const std::string& written : {d, velkor::platform::text::upper(d)}) {
      const std::string text = "Do it " + written + " now";
      const auto found = ci::detail::compiled_directive_pattern().findall(text);
      EXPECT_EQ(found, Strings{written}) << text;
      EXPECT_EQ(ci::detail::strip_all_directives(text), "Do it  now") << text;
    }
  }
  std::string all = "Goal";
  for (const auto& d : directives) all += " " + d;
  const auto first = ci::parse_user_input(app_, all);
  // Rebuilds a text from the parsed goal and the collected directives. Equal results from the
  // second parse show that this pair loses nothing the first one found.
  std::string rebuilt = first.goal;
  for (const auto& d : first.directives) rebuilt += " " + d;
  const auto second = ci::parse_user_input(app_, rebuilt);
  EXPECT_EQ(second.goal, first.goal);
  EXPECT_EQ(second.directives, first.directives);
  EXPECT_EQ(second.files, first.files);
  EXPECT_EQ(second.focus, first.focus);
  EXPECT_EQ(second.ignore, first.ignore);
  EXPECT_EQ(second.thinking, first.thinking);
  EXPECT_EQ(second.llm_family, first.llm_family);
}

TEST_F(ComposeIssue, NoPatternMatchesInsideAnother) {
  EXPECT_EQ(ci::detail::extract_patterns("#file-focus(a)", "file"), Strings{});
  EXPECT_EQ(ci::detail::compiled_directive_pattern().findall("#no-test #file-focus(a)"),
            (Strings{"#no-test", "#file-focus(a)"}));
  // The second directive ends at its first ")", so one ")" is left over. What remains is " ) x",
  // trimmed to ") x".
  EXPECT_EQ(ci::detail::strip_all_directives("#file() #file(a(b)) x"), ") x");
}

TEST_F(ComposeIssue, EveryPatternCompiles) {
  for (const auto& [name, pattern] : env::DIRECTIVE_REGEX)
    EXPECT_NO_THROW(velkor::directives::compile_directive_pattern(pattern)) << name;
  EXPECT_NO_THROW(ci::detail::compiled_directive_pattern());
  // The pattern opens a group and never closes it. The error must surface as a ValueError when
  // compiling, not later when matching.
  EXPECT_THROW(velkor::directives::compile_directive_pattern("#file("),
               velkor::platform::runtime::ValueError);
}

// Thousands of openings without a closing bracket are costly for a backtracking pattern, since
// each one may search to the end of the text. Two outcomes are accepted: no files found, or the
// error that the text is too complex.
TEST_F(ComposeIssue, LongUnclosedArgumentsNeverHang) {
  std::string text;
  while (text.size() < 64 * 1024) text += "#file(";
  try {
    const auto r = ci::parse_user_input(app_, text);
    EXPECT_TRUE(r.files.empty());
  } catch (const velkor::platform::runtime::RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("regular expression is too complex for this text: ", 0),
              0u);
  }
}

// Builds a codebase tree from plain paths. Each path is cut at its slashes, directories are
// created on first use, and the last part becomes a file. With "src/a.py" and "src/b.py" the
// second path finds the existing src node and adds to it.
env::CodebaseTree tree(const Strings& files) {
  auto root = std::make_shared<env::CodebaseNode>();
  for (const auto& f : files) {
    // Starts at the root again for each path. The pointer is thus never used after an insertion
    // into the list that holds its node, which could move that node.
    env::CodebaseNode* dir = root.get();
    std::string rest = f;
    for (auto slash = rest.find('/'); slash != std::string::npos; slash = rest.find('/')) {
      const std::string name = rest.substr(0, slash);
      rest = rest.substr(slash + 1);
      env::CodebaseNode* next = nullptr;
      for (auto& c : dir->children)
        if (c.is_directory() && c.name == name) next = &c;
      if (!next) {
        dir->children.push_back(
            env::CodebaseNode{name, env::CodebaseNode::Kind::DIRECTORY, {}, "", 0});
        // The address is taken after the insertion, because the list holds its own copy of the
        // node.
        next = &dir->children.back();
      }
      dir = next;
    }
    dir->children.push_back(
        env::CodebaseNode{rest, env::CodebaseNode::Kind::FILE, {}, "text/plain", 1});
  }
  return root;
}

TEST_F(ComposeIssue, ComposeResolvesFilePatternsAgainstTheTree) {
  app_.codebase_structure = tree({"src/a.py", "src/b.py", "src/gen/c.py", "README.md"});
  auto record =
      ci::compose_issue(app_, "Change #file(src/**/*.py) #file(src/a.py) #ignore(src/gen) #commit");
  // The wildcard matches three files, the ignore pattern takes out src/gen/c.py, and src/a.py is
  // listed once although two patterns name it. The list is sorted first, so the test does not
  // depend on the order of the result.
  Strings files = record->files;
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (Strings{"src/a.py", "src/b.py"}));
  // Without a focus directive the record gets "**" as its focus.
  EXPECT_EQ(record->focus, Strings{"**"});
  EXPECT_EQ(record->ignore, Strings{"src/gen"});
  EXPECT_EQ(record->goal, "Change");
  EXPECT_TRUE(record->commit);
  EXPECT_TRUE(record->deltas.is_array() && record->deltas.empty());
  EXPECT_TRUE(record->modified_files().empty());
  EXPECT_FALSE(record->user_lists || record->clarification || record->clarified_goal ||
               record->proposal || record->dev_time || record->checkpoint_id());

  record = ci::compose_issue(app_, "x #file(nothing/here) #focus(docs)");
  EXPECT_TRUE(record->files.empty());
  EXPECT_EQ(record->focus, Strings{"docs"});

  // Without a codebase tree there is nothing to match against, so even "**" gives no files and no
  // error.
  app_.codebase_structure = nullptr;
  EXPECT_TRUE(ci::compose_issue(app_, "x #file(**)")->files.empty());
}

// The keys are compared as a list, so a field that is added, dropped or moved in the JSON fails
// here. The family is written as its upper-case name, not as typed in the goal.
TEST_F(ComposeIssue, RecordJsonInFieldOrder) {
  auto record = ci::compose_issue(app_, "Go #llm-family(qwen)");
  const auto j = record->to_json();
  Strings keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (Strings{"goal",       "files",     "focus",    "ignore",     "modified_files",
                           "deltas",     "full_auto", "clarify",  "no_clarify", "commit",
                           "no_commit",  "yolo",      "thinking", "llm_family", "verbose",
                           "directives", "test",      "no_test",  "build",      "no_build"}));
  EXPECT_EQ(j["llm_family"], "QWEN");
}

// Each reader looks just at its own key, so an entry may lack the others. The deleted value is
// taken by truth: 0 counts as false and "yes" as true. A missing key and a value of the wrong type
// raise different errors.
TEST(DeltaReader, KeysAndTypes) {
  using Json = nlohmann::ordered_json;
  const Json ok = {{"filepath", "a.py"}, {"deleted", 0}, {"explanation", "x"}};
  EXPECT_EQ(env::delta_filepath(ok), "a.py");
  EXPECT_FALSE(env::delta_deleted(ok));
  EXPECT_TRUE(env::delta_deleted(Json{{"deleted", "yes"}}));
  try {
    env::delta_explanation(Json{{"filepath", "a"}});
    // Reached only if the call above did not throw, which would otherwise pass unnoticed.
    ADD_FAILURE();
  } catch (const velkor::platform::runtime::KeyError& e) {
    EXPECT_STREQ(e.what(), "'explanation'");
  }
  try {
    env::delta_filepath(Json{{"filepath", 3}});
    ADD_FAILURE();
  } catch (const velkor::platform::runtime::ValueError& e) {
    EXPECT_STREQ(e.what(), "Invalid 'filepath' in the goal record's deltas");
  }
}

}  // namespace
