// The policy's reading against dash's: for every command the policy allows, the words the programs
// get from the text to run are the words dash gives them from the model's own text. Each program
// a command names is a shell function that records its words and its folder; both texts run in
// one dash script each, in a temporary project, and the records are compared form by form.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text/text.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_project.hpp"
#include "velkor/ai/tools/shell_policy.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace ts = velkor::ai::tools::tool_support;
using velkor::testing::ScopedEnvVar;
using velkor::testing::TempProject;

constexpr const char* DASH = "/usr/bin/dash";
// Between the words of one record, and after each record: bytes the policy never lets through.
constexpr char FIELD = '\x01';
constexpr char RECORD = '\x02';

// `s` in single quotes, for the script's own words.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Form {
  const char* text;
  bool allowed;
};

// The programs the forms name, each a function that records "folder, name, words..."; cd also
// changes the folder.
std::string prelude(const fs::path& records, const fs::path& root) {
  std::string s = "REC=" + quoted(records.string()) + "\n";
  s += std::string("rec() { s=\"$PWD\"; for a; do s=\"$s") + FIELD +
       "$a\"; done; command printf '%s" + RECORD + "' \"$s\" >> \"$REC\"; }\n";
  for (const char* name : {"echo", "ls", "cat", "grep", "head", "wc", "sort", "uniq", "sed"}) {
    s += std::string(name) + "() { rec " + name + " \"$@\"; }\n";
  }
  s += "cd() { rec cd \"$@\"; command cd \"$@\"; }\n";
  s += "command cd " + quoted(root.string()) + "\n";
  return s;
}

// One script that runs each text after a marker record, waits for what it left running and goes
// back to the root.
std::string script(const std::vector<std::string>& texts, const fs::path& records,
                   const fs::path& root) {
  std::string s = prelude(records, root);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    s += "command printf '%s" + std::string(1, RECORD) + "' 'F" + std::to_string(i) +
         "' >> \"$REC\"\n";
    s += texts[i] + "\nwait\ncommand cd " + quoted(root.string()) + "\n";
  }
  return s;
}

// The records of each text, in the order of `texts`; a text's records are sorted, since the
// parts of a pipeline run at once.
std::vector<std::vector<std::string>> run_dash(const std::vector<std::string>& texts,
                                               const fs::path& scratch, const fs::path& root,
                                               const std::string& tag) {
  const fs::path records = scratch / (tag + ".rec");
  const fs::path file = scratch / (tag + ".sh");
  TempProject::write(file, script(texts, records, root));
  TempProject::write(records, "");
  pid_t pid = 0;
  std::string path = file.string();
  char* argv[] = {const_cast<char*>("dash"), path.data(), nullptr};
  EXPECT_EQ(::posix_spawn(&pid, DASH, nullptr, nullptr, argv, environ), 0);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << tag;
  std::vector<std::vector<std::string>> out;
  const std::string all = TempProject::read(records);
  std::size_t start = 0;
  for (std::size_t end; (end = all.find(RECORD, start)) != std::string::npos; start = end + 1) {
    const std::string record = all.substr(start, end - start);
    if (!record.empty() && record[0] == 'F') {
      out.emplace_back();
    } else if (!out.empty()) {
      out.back().push_back(record);
    }
  }
  for (auto& one : out) std::sort(one.begin(), one.end());
  return out;
}

// A readable form of a record: the fields in brackets.
std::string shown(const std::vector<std::string>& records) {
  std::string out;
  for (const auto& r : records) {
    out += '{';
    for (char c : r) out += c == FIELD ? std::string("][") : std::string(1, c);
    out += "} ";
  }
  return out;
}

class DashReading : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(DASH)) << "dash is the reference reader of this test; the set-up "
                                     "installs it (deps/debian-packages.txt)";
    fs::create_directories(project_.root() / "sub");
    for (const char* name : {"a.txt", "b.txt", "sub/c.txt", "it's", "x y"}) {
      TempProject::write(project_.root() / name, "a\n\n`${\n");
    }
    std::string scratch = (fs::temp_directory_path() / "velkor-dash-XXXXXX").string();
    ASSERT_NE(::mkdtemp(scratch.data()), nullptr);
    scratch_ = scratch;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(scratch_, ec);
  }

  // Checks every text the policy allows against dash; returns how many were allowed.
  std::size_t compare(const std::vector<std::string>& texts) {
    std::vector<std::string> models;
    std::vector<std::string> runs;
    for (const auto& text : texts) {
      const auto decision = ts::check_command(text, ts::Json(), project_.root());
      if (decision.blocked) continue;
      models.push_back(text);
      runs.push_back(decision.run_text);
    }
    const auto expected = run_dash(models, scratch_, project_.root(), "model");
    const auto got = run_dash(runs, scratch_, project_.root(), "run");
    EXPECT_EQ(expected.size(), models.size()) << "dash stopped before the end of the model texts";
    EXPECT_EQ(got.size(), runs.size()) << "dash stopped before the end of the texts to run";
    for (std::size_t i = 0; i < std::min({models.size(), expected.size(), got.size()}); ++i) {
      EXPECT_EQ(got[i], expected[i])
          << velkor::platform::text::repr(models[i]) << " ran as " << runs[i]
          << "\n  dash: " << shown(expected[i]) << "\n  run:  " << shown(got[i]);
    }
    return models.size();
  }

  TempProject project_;  // the working directory and HOME
  ScopedEnvVar locale_{"LC_ALL", "C"};
  fs::path scratch_;
};

TEST_F(DashReading, QuotingFormsReadAsDashReadsThem) {
  const std::vector<Form> forms = {
      // Comments after arguments, pipes, separators and tabs.
      {"echo a # the rest", true},
      {"echo a #", true},
      {"ls a.txt # the sources", true},
      {"grep -n a a.txt | head -3 # first hits", true},
      {"echo \"x\" # y", true},
      {"echo a ; echo b # c", true},
      {"echo a && echo b\t# after a tab", true},
      {"echo a\t#x", true},
      {"echo a # it's a comment with \"quotes\" and $(no) `substitution`", true},
      {"echo a | # nothing after the pipe", false},
      // '#' inside words and quoted.
      {"echo a#b x#", true},
      {"echo '#' \"#\" x", true},
      {"echo \\#x", true},
      {"echo ''#x \"\"#y", true},
      {"echo x# y #z", true},
      // Backslashes inside double quotes.
      {"echo \"\\$x\"", true},
      {"echo \"\\`\"", true},
      {"echo \"\\\"\"", true},
      {"echo \"\\\\\"", true},
      {"echo \"\\a\\b\\ \\'\"", true},
      {"grep -c \"^\\$\" a.txt", true},
      {"grep -n \"\\`\\${\" a.txt", true},
      {"echo \"a\\\nb\"", true},
      // Backslashes outside quotes.
      {"echo \\$x \\a\\ b", true},
      {"echo \\\\ \\'", true},
      {"echo \\\"", true},
      {"echo 'a\\b' 'c\\'", true},
      // Backslash-newline.
      {"echo a\\\nb", true},
      {"echo a \\\nb", true},
      {"echo a \\\n\\\n  b", true},
      {"grep -n a \\\n  a.txt \\\n  b.txt", true},
      {"echo 'a\\\nb'", false},
      // Empty and joined quotes, tabs, single quotes in double quotes.
      {"echo '' \"\"", true},
      {"echo a''b\"\"c", true},
      {"echo \"it's\" 'say \"hi\"'", true},
      {"echo \"a 'b' c\"", true},
      {"echo a\tb\t\tc", true},
      {"echo \"a\tb\"", true},
      // '~' bare, after quotes and quoted.
      {"echo ~", true},
      {"echo ~/x ~/", true},
      {"echo ''~ \"\"~/x", true},
      {"echo \"~\" '~' \\~", true},
      {"echo ~'' ~\"/x\" ~\\/x", true},
      {"echo x~ a=~", true},
      // Wildcards, expanded by the policy.
      {"echo *.txt # every text file", true},
      {"ls * sub/*", true},
      {"cd sub && ls *", true},
      // Blanks the shell does not take as blanks, and separators that leave a command incomplete.
      {"echo a\xc2\xa0"
       "b a\xc2\xa0",
       true},
      {"echo a\r", false},
      {"echo a |", false},
      {"echo a &&", false},
      {"echo a ||", false},
      {"echo a ;", true},
      {"echo a\necho b", false},
  };
  std::vector<std::string> texts;
  for (const auto& f : forms) {
    texts.emplace_back(f.text);
    EXPECT_EQ(!ts::check_command(f.text, ts::Json(), project_.root()).blocked, f.allowed)
        << velkor::platform::text::repr(f.text);
  }
  compare(texts);
}

TEST_F(DashReading, RandomWordsReadAsDashReadsThem) {
  // The alphabet of the forms above, with the backslash pairs among its letters so they meet
  // quotes often; the words follow an echo so every allowed one runs.
  const std::vector<std::string> alphabet = {
      "a", "b",  " ", "\t", "'", "\"", "\"",  "\\",  "#",    "~",    "/",    "*",
      "$", "\n", ";", "|",  "&", "\r", "\\$", "\\`", "\\\\", "\\\"", "\\\n", "\xc2\xa0"};
  std::mt19937 random(68);
  std::vector<std::string> texts;
  for (int n = 0; n < 6000; ++n) {
    std::string text = "echo ";
    const int length = 1 + static_cast<int>(random() % 10);
    for (int k = 0; k < length; ++k) text += alphabet[random() % alphabet.size()];
    texts.push_back(text);
  }
  // Enough of them are allowed for the comparison to mean something.
  EXPECT_GT(compare(texts), 300u);
}

}  // namespace
