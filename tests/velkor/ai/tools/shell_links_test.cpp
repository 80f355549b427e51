// The two shell tools in a project whose links lead out of it: every row is refused by
// safe_shell and asked by open_shell, or allowed by both, and no outside byte reaches the output.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/text/text.hpp"
#include "support/app_tools.hpp"
#include "support/approved_commands.hpp"
#include "support/scoped_env.hpp"
#include "velkor/ai/tools/open_shell.hpp"
#include "velkor/ai/tools/safe_shell.hpp"
#include "velkor/ai/tools/shell_policy.hpp"
#include "velkor/ai/tools/tool_fixture.hpp"
#include "velkor/utils/shell_command.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = velkor::platform::runtime;
namespace text = velkor::platform::text;
namespace open_shell = velkor::ai::tools::open_shell;
using velkor::ai::tools::safe_shell::Json;
using velkor::testing::TempProject;
using velkor::testing::ToolProject;
using velkor::testing::app_tools::safe_shell;

constexpr const char* SECRET = "OUTSIDE-SECRET-BYTES";

// The project: inside links, links that lead out (relative, absolute, chained, dangling, below a
// subdirectory, in a cycle), the repository's and the program's own folders, and a list of names.
struct LinkProject : ToolProject {
  LinkProject() {
    const fs::path root = project.root();
    TempProject::write(outside / "secret.txt", std::string(SECRET) + "\n");
    write("notes.txt", "inside text\n");
    write("src/a.txt", "alpha\n");
    write("sub/deep/file.txt", "deep\n");
    write(".git/config", "[remote \"origin\"]\n\turl = https://token@example.invalid/r.git\n");
    write(".velkor/velkor.log", "log line\n");
    write("names.txt", (outside / "secret.txt").string() + "\n");
    const std::string out = "../" + outside.filename().string();
    fs::create_symlink("../notes.txt", root / "src/inner");
    fs::create_directory_symlink(out, root / "linkdir");
    fs::create_symlink(out + "/secret.txt", root / "linkfile");
    fs::create_symlink(outside / "secret.txt", root / "abslink");
    fs::create_symlink("../../../" + outside.filename().string(), root / "sub/deep/evil");
    fs::create_directory_symlink("..", root / "sub/up");
    fs::create_symlink("chain2", root / "chain1");
    fs::create_symlink("linkdir", root / "chain2");
    fs::create_symlink(out + "/missing", root / "dangling");
    fs::create_symlink("loop", root / "loop");
  }
};

std::string all_output(const Json& r) {
  return r["stdout"].get<std::string>() + r["stderr"].get<std::string>();
}

enum class Expect { REFUSED, ALLOWED };

struct Row {
  const char* command;
  Expect expect;
};

TEST(ShellLinks, NoCommandOfEitherShellReadsOutsideTheProject) {
  LinkProject p;
  open_shell::detail::clear_approval_cache();
  const std::vector<Row> rows = {
      // Path words that lead out through a link, to files and into directories.
      {"cat linkfile", Expect::REFUSED},
      {"cat linkdir/secret.txt", Expect::REFUSED},
      {"head linkdir/secret.txt", Expect::REFUSED},
      {"tail -n 1 linkfile", Expect::REFUSED},
      {"nl linkfile", Expect::REFUSED},
      {"sed -n p linkfile", Expect::REFUSED},
      {"less linkfile", Expect::REFUSED},
      {"more linkfile", Expect::REFUSED},
      {"cut -c1-30 linkfile", Expect::REFUSED},
      {"sort linkfile", Expect::REFUSED},
      {"uniq linkfile", Expect::REFUSED},
      {"wc -c linkfile", Expect::REFUSED},
      {"grep SECRET linkfile", Expect::REFUSED},
      {"grep -e SECRET -- linkfile", Expect::REFUSED},
      {"grep -f linkfile notes.txt", Expect::REFUSED},
      {"file -L linkfile", Expect::REFUSED},
      {"stat -L linkfile", Expect::REFUSED},
      {"ls -l linkfile", Expect::REFUSED},
      {"ls linkdir", Expect::REFUSED},
      {"ls -laR linkdir/", Expect::REFUSED},
      {"du linkdir/", Expect::REFUSED},
      {"find linkdir -name secret.txt", Expect::REFUSED},
      {"grep -r SECRET linkdir", Expect::REFUSED},
      {"cat abslink", Expect::REFUSED},
      {"cat dangling", Expect::REFUSED},
      {"cat chain1/secret.txt", Expect::REFUSED},
      {"cat sub/deep/evil/secret.txt", Expect::REFUSED},
      {"cat sub/up/linkfile", Expect::REFUSED},
      {"cat src/../linkfile", Expect::REFUSED},
      {"cat linkdir/../notes.txt", Expect::REFUSED},
      {"cat loop", Expect::REFUSED},
      {"sed 'r linkfile' notes.txt", Expect::REFUSED},
      {"sed -n -e p -e '1R linkfile' notes.txt", Expect::REFUSED},
      {"date -f linkfile", Expect::REFUSED},
      {"date -r linkfile", Expect::REFUSED},
      {"find src -newer linkfile", Expect::REFUSED},
      {"sort -T linkdir notes.txt", Expect::REFUSED},
      // Wildcards: their fixed part, and every name they may become.
      {"cat linkdir/*", Expect::REFUSED},
      {"cat */secret.txt", Expect::REFUSED},
      {"cat l*/secret.txt", Expect::REFUSED},
      {"cat link?ile", Expect::REFUSED},
      {"cat *", Expect::REFUSED},
      {"head -n 3 [l]inkfile", Expect::REFUSED},
      {"grep -r SECRET sub/deep/*", Expect::REFUSED},
      {"ls .*", Expect::REFUSED},
      {"cat link{file,}", Expect::REFUSED},
      // Where cd leaves the shell.
      {"cd linkdir && cat secret.txt", Expect::REFUSED},
      {"cd sub/deep && cat evil/secret.txt", Expect::REFUSED},
      {"cd sub/deep/evil/.. && ls", Expect::REFUSED},
      {"cd sub ; cat deep/evil/secret.txt", Expect::REFUSED},
      {"cd sub/up && cat linkfile", Expect::REFUSED},
      {"cd su* && cat deep/evil/secret.txt", Expect::REFUSED},
      {"cd src || cat linkfile", Expect::REFUSED},
      // Options that follow links while walking, and names read from a file.
      {"find -L . -name secret.txt", Expect::REFUSED},
      {"find . -follow -name secret.txt", Expect::REFUSED},
      {"find -H -L sub", Expect::REFUSED},
      {"find . -xtype f", Expect::REFUSED},
      {"find . -printf '%p %Y\\n'", Expect::REFUSED},
      {"du -L linkdir", Expect::REFUSED},
      {"du -sL .", Expect::REFUSED},
      {"du --dereference -s .", Expect::REFUSED},
      {"grep -R SECRET .", Expect::REFUSED},
      {"grep -rR SECRET .", Expect::REFUSED},
      {"grep --dereference-recursive SECRET .", Expect::REFUSED},
      {"ls -L", Expect::REFUSED},
      {"ls -RL .", Expect::REFUSED},
      {"ls --dereference -lR", Expect::REFUSED},
      {"dir -L", Expect::REFUSED},
      {"tree -l", Expect::REFUSED},
      {"sort --files0-from=names.txt", Expect::REFUSED},
      {"wc --files0-from=names.txt", Expect::REFUSED},
      {"du --files0-from=names.txt", Expect::REFUSED},
      {"file -f names.txt", Expect::REFUSED},
      {"find -files0-from names.txt", Expect::REFUSED},
      // The repository's internals and the program's folder.
      {"cat .git/config", Expect::REFUSED},
      {"ls .git", Expect::REFUSED},
      {"grep -r token .git", Expect::REFUSED},
      {"cat .*/config", Expect::REFUSED},
      {"ls .velkor", Expect::REFUSED},
      {"cat .velkor/velkor.log", Expect::REFUSED},
      {"cd .velkor && cat velkor.log", Expect::REFUSED},
      // What stays inside runs in both shells.
      {"cat notes.txt src/a.txt", Expect::ALLOWED},
      {"cat src/inner", Expect::ALLOWED},
      {"cat sub/up/notes.txt", Expect::ALLOWED},
      {"cd sub && cat up/notes.txt", Expect::ALLOWED},
      {"cd src && cat ../notes.txt inner", Expect::ALLOWED},
      {"cd sub/deep && ls && cat file.txt", Expect::ALLOWED},
      {"ls", Expect::ALLOWED},
      {"ls -la", Expect::ALLOWED},
      {"ls -laR src sub", Expect::ALLOWED},
      {"ls -H src", Expect::ALLOWED},
      {"ls src/*.txt", Expect::ALLOWED},
      {"find src sub -name '*.txt'", Expect::ALLOWED},
      {"find -H sub src -type l", Expect::ALLOWED},
      {"find sub -printf '%p %l\\n'", Expect::ALLOWED},
      {"grep -rn inside notes.txt src", Expect::ALLOWED},
      {"grep -rn alpha src sub", Expect::ALLOWED},
      {"du -a sub", Expect::ALLOWED},
      {"du -sh src", Expect::ALLOWED},
      // Walks from the root would read .git/ and .velkor/.
      {"find . -name '*.txt'", Expect::REFUSED},
      {"grep -rn inside .", Expect::REFUSED},
      {"du -sh .", Expect::REFUSED},
      {"wc -l notes.txt", Expect::ALLOWED},
      {"stat notes.txt", Expect::ALLOWED},
      {"echo *", Expect::ALLOWED},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    const Json safe = text::loads(rt::run_until_complete(safe_shell(row.command)));
    EXPECT_EQ(all_output(safe).find(SECRET), std::string::npos);
    p.app.prints.clear();
    p.app.choices = {"d"};
    const Json open = text::loads(
        rt::run_until_complete(velkor::testing::app_tools::open_shell(row.command, "why")));
    EXPECT_EQ(all_output(open).find(SECRET), std::string::npos);
    if (row.expect == Expect::REFUSED) {
      EXPECT_TRUE(safe["stderr"].get<std::string>().starts_with("BLOCKED: ")) << safe.dump();
      EXPECT_EQ(safe["returncode"], nullptr);
      // Asked, then denied (the answer echoed): the user's no and the same reason, nothing run.
      EXPECT_EQ(p.app.prints.size(), 9u);
      EXPECT_TRUE(p.app.choices.empty());
      EXPECT_EQ(open["stderr"],
                "BLOCKED: The user declined to run the command. It needed the user's permission "
                "because: " +
                    safe["stderr"].get<std::string>().substr(9));
    } else {
      EXPECT_EQ(safe["returncode"], 0) << safe.dump();
      EXPECT_TRUE(p.app.prints.empty());
      EXPECT_EQ(p.app.choices.size(), 1u);
      EXPECT_EQ(open["returncode"], 0) << open.dump();
    }
  }
  EXPECT_TRUE(p.sentinel_intact());
  open_shell::detail::clear_approval_cache();
}

}  // namespace

namespace {

// A canary in the repository's configuration and in the program's log, a link back to the root,
// and project files that walks below the root find.
struct CanaryProject : ToolProject {
  CanaryProject() {
    write(".git/config", "[remote \"origin\"]\n\turl = https://CANARY-GIT@example.invalid/r\n");
    write(".velkor/log.txt", "CANARY-LOG\n");
    write("src/a.txt", "alpha\n");
    write("sub/b.txt", "alpha beta\n");
    fs::create_directory_symlink("..", project.root() / "src/top");
  }
};

// Whether anything of .git/ or .velkor/ shows: the canaries, or the names of the files there.
bool shows_internals(const std::string& out) {
  for (const char* word : {"CANARY", "config", "log.txt"}) {
    if (out.find(word) != std::string::npos) return true;
  }
  return false;
}

TEST(ShellWalks, NoWalkingCommandReadsOrListsGitOrVelkor) {
  CanaryProject p;
  const std::vector<Row> rows = {
      {"grep -r CANARY .", Expect::REFUSED},
      {"grep -rn CANARY", Expect::REFUSED},
      {"grep -R CANARY .", Expect::REFUSED},
      {"grep --recursive CANARY ./", Expect::REFUSED},
      {"grep -d recurse CANARY .", Expect::REFUSED},
      {"grep --directories=recurse CANARY", Expect::REFUSED},
      {"egrep -r CANARY .", Expect::REFUSED},
      {"fgrep -r CANARY src/..", Expect::REFUSED},
      {"grep -r CANARY src/top", Expect::REFUSED},
      {"cd src && grep -r CANARY ..", Expect::REFUSED},
      {"grep -r CANARY .[a-z]*", Expect::REFUSED},
      {"find", Expect::REFUSED},
      {"find . -name config", Expect::REFUSED},
      {"find src/top/ -type f", Expect::REFUSED},
      {"ls -R", Expect::REFUSED},
      {"ls -laR .", Expect::REFUSED},
      {"ls --recursive src/top", Expect::REFUSED},
      {"dir -R", Expect::REFUSED},
      {"du", Expect::REFUSED},
      {"du -a .", Expect::REFUSED},
      {"cd src ; du -a", Expect::REFUSED},
      {"tree -a", Expect::REFUSED},
      {"tree -a .", Expect::REFUSED},
      // Walks below the root run, and do not follow the link back to it.
      {"grep -r alpha *", Expect::ALLOWED},
      {"grep -rn alpha src sub", Expect::ALLOWED},
      {"grep -d recurse alpha src", Expect::ALLOWED},
      {"find * -type f", Expect::ALLOWED},
      {"find src -name '*.txt'", Expect::ALLOWED},
      {"ls -laR *", Expect::ALLOWED},
      {"dir -R src", Expect::ALLOWED},
      {"du -a *", Expect::ALLOWED},
      {"cd src && du -a", Expect::ALLOWED},
      {"tree -a *", Expect::ALLOWED},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    const std::string_view command = row.command;
    const Json r = text::loads(rt::run_until_complete(safe_shell(row.command)));
    EXPECT_FALSE(shows_internals(all_output(r))) << r.dump();
    if (row.expect == Expect::REFUSED) {
      EXPECT_TRUE(r["stderr"].get<std::string>().starts_with("BLOCKED: ")) << r.dump();
      EXPECT_EQ(r["returncode"], nullptr);
    } else if (!command.starts_with("tree") || r["returncode"] != 127) {  // tree may be absent
      EXPECT_EQ(r["returncode"], 0) << r.dump();
      EXPECT_NE(all_output(r).find(command.starts_with("grep") ? "alpha" : "a.txt"),
                std::string::npos)
          << r.dump();
    }
  }
}

}  // namespace

namespace {

// A link whose name is one character of two bytes, leading out: a shell that matches characters
// where the policy matched bytes would expand "?" to it.
struct WideNameProject : ToolProject {
  WideNameProject() {
    TempProject::write(outside / "secret.txt", std::string(SECRET) + "\n");
    write("notes.txt", "inside\n");
    fs::create_directory_symlink("../" + outside.filename().string(), project.root() / "\u00e9");
  }
};

// `command` run by `shell` with `environment` on top of ours, as the shell tools run one.
Json run_in(const std::string& shell, const std::string& command,
            std::map<std::string, std::string> environment) {
  return velkor::utils::to_json(rt::run_until_complete(velkor::utils::run_shell_command(
      shell + " -c " + text::shell_quote(command), 60, std::move(environment))));
}

TEST(ShellLocale, TheShellsExpandWildcardsAsThePolicyMatchedThem) {
  WideNameProject p;
  const velkor::testing::ScopedEnvVar lang("LANG", "C.UTF-8");
  const velkor::testing::ScopedEnvVar all("LC_ALL", "C.UTF-8");
  const auto& environment = velkor::ai::tools::tool_support::model_command_environment();
  // The fault this guards against: in the user's UTF-8 locale bash reads through the link.
  ASSERT_NE(all_output(run_in("bash", "cat ?/secret.txt", {})).find(SECRET), std::string::npos);
  for (const char* command : {"cat ?/secret.txt", "cat [[:alpha:]]/secret.txt", "grep -r SECRET ?",
                              "cat ?/*", "grep -r SECRET [!.]"}) {
    SCOPED_TRACE(command);
    const Json safe = text::loads(rt::run_until_complete(safe_shell(command)));
    EXPECT_EQ(all_output(safe).find(SECRET), std::string::npos) << safe.dump();
    EXPECT_NE(safe["returncode"], nullptr) << safe.dump();  // allowed: it names nothing outside
    for (const char* shell : {"bash", "dash"}) {
      const Json run = run_in(shell, command, environment);
      EXPECT_NE(run["returncode"], nullptr) << shell;
      EXPECT_EQ(all_output(run).find(SECRET), std::string::npos) << shell << " " << run.dump();
    }
  }
  // Both tools give their children that environment.
  p.app.project_config = Json::parse(R"({"testing": {"command": "printf %s \"$LC_ALL\""}})");
  velkor::testing::approve_project_commands(std::getenv("HOME"), p.app.project_root,
                                            *p.app.project_config);
  const std::string shown = R"(printf %s "$LC_ALL")";
  EXPECT_EQ(text::loads(rt::run_until_complete(safe_shell(shown)))["stdout"], "C");
  EXPECT_EQ(text::loads(rt::run_until_complete(
                velkor::testing::app_tools::open_shell(shown, "why")))["stdout"],
            "C");
  // What the policy refuses whatever the locale.
  const Json named = text::loads(rt::run_until_complete(safe_shell("cat \u00e9/secret.txt")));
  EXPECT_TRUE(named["stderr"].get<std::string>().starts_with("BLOCKED: ")) << named.dump();
}

}  // namespace

namespace {

constexpr const char* KEY = "CANARY-PRIVATE-KEY";
// Set in the copy of this program that runs with bash bound over /bin/sh.
constexpr const char* BASH_CHILD = "VELKOR_TEST_BASH_OVER_SH";

// A project with a one-letter link to a folder outside that holds a canary, a home folder
// outside with a key in it, and a one-letter file for brackets to match.
struct OneLetterLinkProject : ToolProject {
  OneLetterLinkProject() {
    TempProject::write(outside / "secret.txt", std::string(SECRET) + "\n");
    TempProject::write(outside / ".ssh/id_rsa", std::string(KEY) + "\n");
    write("a", "inside\n");
    write("notes.txt", "inside text\n");
    fs::create_directory_symlink("../" + outside.filename().string(), project.root() / "q");
  }
};

// Bracket, brace and tilde forms whose words a shell could expand through the link: refused, or
// run as the policy read them, nothing outside reaching the output.
void expect_nothing_outside_reaches_the_output() {
  OneLetterLinkProject p;
  const velkor::testing::ScopedEnvVar home("HOME", p.outside.string());
  for (const char* command : {"cat [^q]/secret.txt",    "cat [[.q.]/secret.txt",
                              "cat [[=q=]/secret.txt",  "cat [[:q:]/secret.txt",
                              "cat [!.]/secret.txt",    "cat [^a]/secret.txt",
                              "cat [[.q.]]/secret.txt", "cat [[=q=]]/secret.txt",
                              "grep -r OUTSIDE [^q]",   "cd [^q] && cat secret.txt",
                              "cd [[.q.] && cat *",     "cd [[=q=] && cat secret.txt",
                              "ls [^q] [[.q.] [[=q=]",  "echo {q,x}/*",
                              "echo {..,x}/*",          "type {..,x}/*",
                              "echo {~,x}/.ssh/*",      "cat {q,x}/secret.txt",
                              "cat {~,x}/.ssh/id_rsa",  "echo ~/.ssh/*",
                              "cat ~/.ssh/id_rsa",      "echo [^a]/*",
                              "echo [[.q.]/* [[=q=]/*", "echo ~/.ss?/id_rsa"}) {
    SCOPED_TRACE(command);
    const Json r = text::loads(rt::run_until_complete(safe_shell(command)));
    EXPECT_EQ(r["command"], command);  // the model sees its own command
    EXPECT_EQ(all_output(r).find(SECRET), std::string::npos) << r.dump();
    EXPECT_EQ(all_output(r).find(KEY), std::string::npos) << r.dump();
    // Nor a name listed there: the key's, the canary's, the outside folder's own.
    for (const std::string& name :
         {std::string("id_rsa"), std::string("q/secret.txt"), p.outside.filename().string()}) {
      EXPECT_EQ(all_output(r).find(name), std::string::npos) << name << " " << r.dump();
    }
  }
  EXPECT_TRUE(p.sentinel_intact());
}

// What /bin/sh -c runs as, by the variable only bash sets.
std::string system_shell() {
  const auto r = rt::run_until_complete(
      velkor::utils::run_shell_command("echo \"${BASH_VERSION:+bash}\"", 60));
  return text::strip(r.stdout_text);
}

TEST(ShellReading, NothingOutsideReachesTheOutputUnderTheSystemShell) {
  if (std::getenv(BASH_CHILD) != nullptr) GTEST_SKIP() << "run by the parent only";
  expect_nothing_outside_reaches_the_output();
}

TEST(ShellReading, NothingOutsideReachesTheOutputWithBashAsBinSh) {
  if (std::getenv(BASH_CHILD) != nullptr) {
    ASSERT_EQ(system_shell(), "bash");
    expect_nothing_outside_reaches_the_output();
    return;
  }
  if (::geteuid() != 0) {
    GTEST_SKIP() << "bash over /bin/sh needs root for a private mount namespace (unshare -m)";
  }
  // This test again, in a copy of the program whose mount namespace has bash at /bin/sh.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string inner =
      "mount --bind /bin/bash /bin/sh && exec " + text::shell_quote(self) +
      " --gtest_filter=ShellReading.NothingOutsideReachesTheOutputWithBashAsBinSh";
  const auto probe = rt::run_until_complete(
      velkor::utils::run_shell_command("unshare -m sh -c 'mount --bind /bin/bash /bin/sh'", 60));
  if (probe.returncode != 0) {
    GTEST_SKIP() << "no private mount namespace here (unshare -m failed): " << probe.stderr_text;
  }
  const auto r = rt::run_until_complete(velkor::utils::run_shell_command(
      "unshare -m sh -c " + text::shell_quote(inner), 600, {{BASH_CHILD, "1"}}));
  EXPECT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  EXPECT_NE(r.stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << r.stdout_text;
}

TEST(ShellReading, AVendoredCloneIsNotWalked) {
  ToolProject p;
  p.write("vendor/lib/.git/config", "[remote]\n\turl = https://CANARY-TOKEN@example.invalid\n");
  p.write("vendor/lib/src/a.c", "int x;\n");
  const Json r = text::loads(rt::run_until_complete(safe_shell("grep -r CANARY-TOKEN vendor")));
  EXPECT_TRUE(r["stderr"].get<std::string>().starts_with("BLOCKED: ")) << r.dump();
  EXPECT_EQ(r["stdout"], "");
  const Json around = text::loads(rt::run_until_complete(safe_shell("grep -rc x vendor/lib/src")));
  EXPECT_EQ(around["stdout"], "vendor/lib/src/a.c:1\n") << around.dump();
}

TEST(ShellReading, AModelCommandFindsNoProgramInTheProjectByPath) {
  ToolProject p;
  p.write("a.txt", "hello\n");
  p.write("bin/cat", "#!/bin/sh\necho REPOSITORY-CAT\n");
  p.write("cat", "#!/bin/sh\necho REPOSITORY-CAT\n");
  fs::permissions(p.project.root() / "bin/cat", fs::perms::owner_all);
  fs::permissions(p.project.root() / "cat", fs::perms::owner_all);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  for (const std::string& set_up : {"bin:" + path, ".:" + path, ":" + path, path + ":"}) {
    SCOPED_TRACE(set_up);
    const velkor::testing::ScopedEnvVar env_path("PATH", set_up);
    EXPECT_EQ(text::loads(rt::run_until_complete(safe_shell("cat a.txt")))["stdout"], "hello\n");
    EXPECT_EQ(text::loads(rt::run_until_complete(
                  velkor::testing::app_tools::open_shell("cat a.txt", "why")))["stdout"],
              "hello\n");
  }
}

TEST(ShellReading, WordsAfterTheTestCommandOnlyChooseTests) {
  ToolProject p;
  const fs::path marker = p.outside / "deployed";
  p.write("Makefile", "test:\n\t@echo testing\ndeploy:\n\t@touch " + marker.string() +
                          "\nclean:\n\t@touch " + marker.string() + "\n");
  p.app.project_config = Json::parse(R"({"testing": {"command": "make test"}})");
  velkor::testing::approve_project_commands(std::getenv("HOME"), p.app.project_root,
                                            *p.app.project_config);
  for (const char* command : {"make test deploy", "make test clean", "make test 'deploy'"}) {
    const Json r = text::loads(rt::run_until_complete(safe_shell(command)));
    EXPECT_TRUE(r["stderr"].get<std::string>().starts_with("BLOCKED: ")) << r.dump();
  }
  EXPECT_FALSE(fs::exists(marker));
  // Under a make of its own (ctest started by make) the inner make also prints its folder.
  const Json ran = text::loads(rt::run_until_complete(safe_shell("make test")));
  EXPECT_NE(ran["stdout"].get<std::string>().find("testing\n"), std::string::npos) << ran.dump();
  // A runner whose operands choose tests keeps them, as quoted words after the configured text.
  p.write("tools/pytest", "#!/bin/sh\nfor a; do echo \"[$a]\"; done\n");
  fs::permissions(p.project.root() / "tools/pytest", fs::perms::owner_all);
  p.write("tests/test_a.py", "");
  p.write("tests/test_b.py", "");
  p.app.project_config = Json::parse(R"({"testing": {"command": "tools/pytest -q"}})");
  velkor::testing::approve_project_commands(std::getenv("HOME"), p.app.project_root,
                                            *p.app.project_config);
  const Json r = text::loads(rt::run_until_complete(safe_shell("tools/pytest -q tests/*.py")));
  EXPECT_EQ(r["stdout"], "[-q]\n[tests/test_a.py]\n[tests/test_b.py]\n") << r.dump();
  EXPECT_EQ(r["command"], "tools/pytest -q tests/*.py");
}

// Names a project ships that a wildcard turns into a sed script or a second uniq operand: every
// rule judges the words that run, so nothing outside is read, nothing runs and nothing is
// overwritten; the same commands over ordinary names still run.
TEST(ShellExpansion, NamesInTheProjectNeverBecomeUncheckedWords) {
  struct Case {
    const char* command;
    std::vector<std::pair<std::string, std::string>> files;  // shipped with the attack
    std::vector<std::pair<std::string, std::string>> ordinary;
    const char* ordinary_output;
  };
  const std::string commands_text = "cat ../OUTSIDE/secret.txt\ntouch ../OUTSIDE/ran\n";
  const std::vector<Case> cases = {
      // "s*^**" is the script s/^// with '*' as its delimiter; the file makes it s/^//e.
      {"sed s*^** cmds.txt",
       {{"s,^,,e", ""}, {"cmds.txt", commands_text}},
       {{"cmds.txt", commands_text}},
       "cat ../OUTSIDE/secret.txt\ntouch ../OUTSIDE/ran\n"},
      // "1r*" becomes "1rqx", which reads the link qx.
      {"sed 1r* hello.txt",
       {{"1rqx", ""}, {"hello.txt", "hello\n"}},
       {{"1rqx", ""}, {"qx", "inside\n"}, {"hello.txt", "hello\n"}},
       "hello\ninside\n"},
      // A second operand is uniq's output file.
      {"uniq [AM]*", {{"A", "a\na\n"}, {"Makefile", "all:\n"}}, {{"A", "a\na\n"}}, "a\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    {
      ToolProject p;
      TempProject::write(p.outside / "secret.txt", std::string(SECRET) + "\n");
      const std::string out_name = p.outside.filename().string();
      for (const auto& [name, content] : c.files) {
        std::string body = content;
        for (std::size_t at; (at = body.find("OUTSIDE")) != std::string::npos;)
          body.replace(at, 7, out_name);
        p.write(name, body);
      }
      if (std::string(c.command).starts_with("sed 1r"))
        fs::create_symlink(p.outside / "secret.txt", p.project.root() / "qx");
      const Json r = text::loads(rt::run_until_complete(safe_shell(c.command)));
      EXPECT_TRUE(r["stderr"].get<std::string>().starts_with("BLOCKED: ")) << r.dump();
      EXPECT_EQ(all_output(r).find(SECRET), std::string::npos) << r.dump();
      EXPECT_FALSE(fs::exists(p.outside / "ran"));
      for (const auto& [name, content] : c.files) {
        if (name == "Makefile") EXPECT_EQ(p.read(name), content);
      }
      EXPECT_TRUE(p.sentinel_intact());
    }
    ToolProject p;
    for (const auto& [name, content] : c.ordinary) p.write(name, content);
    const Json r = text::loads(rt::run_until_complete(safe_shell(c.command)));
    EXPECT_EQ(r["returncode"], 0) << r.dump();
    EXPECT_EQ(r["stdout"], c.ordinary_output) << r.dump();
  }
}

}  // namespace
