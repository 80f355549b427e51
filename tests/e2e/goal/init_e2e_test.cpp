// /init in tmux against the emulator program, signed in, in a project that also holds a FIFO, a
// link loop and a link to /dev/zero: the count table, a re-count after editing the ignore list,
// the success line, the .gitignore entry and a store with an entry for every text file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/support/velkor_session.hpp"
#include "platform/store/store.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using velkor::e2e::slurp;
using velkor::e2e::VelkorSession;

namespace {

json summary(const std::string& path) {
  return {{"summary", "Summary of " + path},
          {"short_summary", "Short " + path},
          {"dependencies", json::array()},
          {"functions", json::array()},
          {"filepath", path}};
}

// The count of the last "<N> files found in `<project>`" line on the screen, or -1.
int shown_count(const std::string& screen) {
  static const std::regex line(R"((\d+) files found in `)");
  int last = -1;
  for (std::sregex_iterator it(screen.begin(), screen.end(), line), end; it != end; ++it)
    last = std::stoi((*it)[1]);
  return last;
}

// Every batch request of the session answers with `summaries`.
void script_batches(VelkorSession& s, const json& summaries) {
  s.backend.control("POST", "model-scripts",
                    json{{"match", {{"format", "Summaries"}}},
                         {"steps", json::array({{{"structured", {{"summaries", summaries}}}}})},
                         {"then", "repeat_last"}}
                        .dump());
}

// Signed in, started, and /init at its first count.
void start_init(VelkorSession& s) {
  s.sign_in();
  s.start();
  s.enter("/init");
  s.wait_for("(N) Re-count", std::chrono::seconds(20));
}

TEST(InitE2E, CountsRecountsAndSummarisesEveryTextFile) {
  VelkorSession s;
  const std::vector<std::string> text_files = {".gitignore", "README.md", "hello.py"};
  std::ofstream(s.project / "hello.py") << "print('hello')\n";
  std::ofstream(s.project / "README.md") << "# Hello\n";
  std::ofstream(s.project / "notes.txt") << "to be ignored\n";
  std::ofstream(s.project / ".gitignore") << "*.pyc";  // no final line break
  ASSERT_EQ(::mkfifo((s.project / "pipe").c_str(), 0600), 0);
  fs::create_directory_symlink(".", s.project / "loop");
  fs::create_symlink("/dev/zero", s.project / "zero");

  json summaries = json::array();
  for (const auto& f : text_files) summaries.push_back(summary(f));
  script_batches(s, summaries);
  // Promptly, despite the FIFO, the loop and /dev/zero (ten times what it needs).
  start_init(s);
  std::string screen = s.tmux().capture();
  EXPECT_NE(screen.find("File counts by extension:"), std::string::npos) << screen;
  EXPECT_NE(screen.find(" files found in `" + fs::canonical(s.project).string() + "`"),
            std::string::npos)
      << screen;
  for (const char* ext : {".py", ".md", ".txt"})
    EXPECT_NE(screen.find(ext), std::string::npos) << ext << "\n" << screen;
  const int first = shown_count(screen);
  ASSERT_GT(first, 0) << screen;
  EXPECT_EQ(slurp(s.project / ".gitignore"), "*.pyc\n.velkor/\n");

  // N after leaving notes.txt out: the table comes again, one file fewer.
  const fs::path config = s.project / ".velkor/config.json";
  json cfg = json::parse(slurp(config));
  cfg["ignore"].push_back("notes.txt");
  std::ofstream(config) << cfg.dump(2);
  s.tmux().send_keys({"n"});
  s.tmux().wait_for([&] { return shown_count(s.tmux().capture()) == first - 1; },
                    std::chrono::seconds(20), "the re-count");

  s.tmux().send_keys({"y"});
  s.wait_for("Codebase initialised successfully!");
  EXPECT_EQ(s.color_of("Codebase initialised successfully!"), "green");

  // The store holds an entry for each text file, and none for the ignored one.
  const fs::path db = s.project / ".velkor/codebase_summaries.db";
  ASSERT_TRUE(fs::is_regular_file(db));
  auto store = velkor::platform::store::KvStore::open_reader(db.string());
  EXPECT_EQ(store.keys(), text_files);
  for (const auto& f : text_files) {
    auto entry = store.get(f);
    ASSERT_TRUE(entry) << f;
    EXPECT_EQ((*entry)["data"]["summary"], "Summary of " + f) << entry->dump();
    EXPECT_TRUE((*entry)["checksum"].is_string()) << entry->dump();
  }
  s.tmux().send_keys({"C-q"});
  s.tmux().wait_dead(std::chrono::seconds(30));
  EXPECT_EQ(s.tmux().exit_status(), "0");
}

// The entries below `dir` that are not folders, as the scan counts them.
int files_below(const fs::path& dir) {
  int n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (!e.is_directory()) ++n;
  return n;
}

void git(const fs::path& project, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git", "-C", project.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ASSERT_EQ(velkor::e2e::run_command(argv).status, 0);
}

TEST(InitE2E, DevRateFirstKeepsTheDefaultIgnoreListAndEveryFailedSummaryShowsRed) {
  VelkorSession s;
  // A real repository with hooks and objects, and a nested one below a package.
  std::ofstream(s.project / "hello.py") << "print('hello')\n";
  std::ofstream(s.project / "README.md") << "# Hello\n";
  fs::create_directories(s.project / "vendor/lib");
  std::ofstream(s.project / "vendor/lib/x.py") << "x = 1\n";
  fs::create_directories(s.project / "node_modules");
  std::ofstream(s.project / "node_modules/m.js") << "m = 1\n";
  git(s.project, {"init", "-q"});
  git(s.project / "vendor/lib", {"init", "-q"});
  git(s.project, {"add", "hello.py", "README.md"});
  // No model answer is scripted: every summary request gets HTTP 500.
  s.sign_in();
  s.start();
  s.enter("/dev-rate 80");
  s.wait_for("Developer rate set to $80.00/h.");
  const json cfg = json::parse(slurp(s.project / ".velkor/config.json"));
  EXPECT_EQ(cfg.at("ignore"), json::parse(R"(["**/.git", ".velkor", "**/node_modules",
      "**/__pycache__", "**/.venv", "build", "dist"])"))
      << cfg.dump();
  EXPECT_EQ(cfg.at("dev_rate"), 80.0);

  s.enter("/init");
  s.wait_for("(N) Re-count");
  EXPECT_EQ(shown_count(s.tmux().capture()), 3) << s.tmux().capture();

  // Whatever the ignore list says, no .git or .velkor is counted, the nested repository's .git
  // neither; the package folder that the default list leaves out is.
  json edited = cfg;
  edited["ignore"] = json::array();
  std::ofstream(s.project / ".velkor/config.json") << edited.dump(2);
  ASSERT_GT(files_below(s.project / "vendor/lib/.git"), 0);
  s.tmux().send_keys({"n"});
  s.tmux().wait_for([&] { return shown_count(s.tmux().capture()) == 4; }, std::chrono::seconds(20),
                    "the re-count without an ignore list");
  std::ofstream(s.project / ".velkor/config.json") << cfg.dump(2);
  s.tmux().send_keys({"n"});
  s.tmux().wait_for([&] { return shown_count(s.tmux().capture()) == 3; }, std::chrono::seconds(20),
                    "the re-count with the default list");

  s.tmux().send_keys({"y"});
  // With the cause: the first failed request.
  const std::string red =
      "Could not summarise any of the 3 files: Failed to call generic proxy: Server error '500 "
      "Internal Server Error'";
  s.wait_for(red, std::chrono::seconds(60));
  EXPECT_EQ(s.color_of(red), "red");
  EXPECT_EQ(s.tmux().capture().find("Codebase initialised successfully!"), std::string::npos);
  auto store = velkor::platform::store::KvStore::open_reader(
      (s.project / ".velkor/codebase_summaries.db").string());
  EXPECT_TRUE(store.keys().empty());
  s.tmux().send_keys({"C-q"});
  s.tmux().wait_dead(std::chrono::seconds(30));
}

TEST(InitE2E, SomeFailedSummariesShowYellow) {
  VelkorSession s;
  std::ofstream(s.project / "a.py") << "a = 1\n";
  std::ofstream(s.project / "b.py") << "b = 2\n";
  std::ofstream(s.project / "c.py") << "c = 3\n";
  // The batch answer covers two of the three files; the third's own request gets HTTP 500.
  script_batches(s, json::array({summary("a.py"), summary("b.py")}));
  start_init(s);
  s.tmux().send_keys({"y"});
  const std::string text =
      "Summarised 2 of 3 files; the others will be retried at the next /init or goal.";
  s.wait_for(text, std::chrono::seconds(60));
  EXPECT_EQ(s.color_of(text), "yellow");
  auto store = velkor::platform::store::KvStore::open_reader(
      (s.project / ".velkor/codebase_summaries.db").string());
  EXPECT_EQ(store.keys(), (std::vector<std::string>{"a.py", "b.py"}));
  s.tmux().send_keys({"C-q"});
  s.tmux().wait_dead(std::chrono::seconds(30));
}

}  // namespace

// Under a soft and hard limit of 128 descriptors, /init counts every file of a deep and wide
// project: 13 branches 40 folders deep, and a folder of 300 folders.
TEST(InitE2E, CountsEveryFileOfADeepWideTreeUnderATightDescriptorLimit) {
  VelkorSession s;
  for (int branch = 0; branch < 13; ++branch) {
    fs::path folder = s.project / ("deep" + std::to_string(branch));
    for (int level = 0; level < 40; ++level) folder /= "d";
    fs::create_directories(folder);
    std::ofstream(folder / "end.txt") << "end\n";
  }
  for (int i = 0; i < 300; ++i) {
    const fs::path folder = s.project / "wide" / ("w" + std::to_string(i)) / "sub";
    fs::create_directories(folder);
    std::ofstream(folder / "f.txt") << "x\n";
  }
  s.sign_in();
  s.start({}, {"prlimit", "--nofile=128:128", velkor::e2e::velkor_bin()});
  s.enter("/init");
  s.wait_for("(N) Re-count", std::chrono::seconds(60));
  // What is there once the initialisation has begun, .velkor/ left out.
  int expected = 0;
  for (auto it = fs::recursive_directory_iterator(s.project); it != fs::end(it); ++it) {
    if (it->path().filename() == ".velkor") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_directory()) ++expected;
  }
  EXPECT_GE(expected, 13 + 300);
  const std::string screen = s.tmux().capture();
  EXPECT_EQ(shown_count(screen), expected) << screen;
  EXPECT_EQ(screen.find("The scan left out"), std::string::npos) << screen;
  s.tmux().send_keys({"C-q"});
  s.tmux().wait_dead(std::chrono::seconds(30));
}
