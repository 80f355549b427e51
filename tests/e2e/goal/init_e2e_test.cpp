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
  s.backend.control("POST", "model-scripts",
                    json{{"match", {{"format", "Summaries"}}},
                         {"steps", json::array({{{"structured", {{"summaries", summaries}}}}})},
                         {"then", "repeat_last"}}
                        .dump());
  s.sign_in();
  s.start();

  s.command("/init");
  // Promptly, despite the FIFO, the loop and /dev/zero (ten times what it needs).
  s.wait_for("(N) Re-count", std::chrono::seconds(20));
  std::string screen = s.tmux.capture();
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
  s.tmux.send_keys({"n"});
  s.tmux.wait_for([&] { return shown_count(s.tmux.capture()) == first - 1; },
                  std::chrono::seconds(20), "the re-count");

  s.tmux.send_keys({"y"});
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
  s.tmux.send_keys({"C-q"});
  s.tmux.wait_dead(std::chrono::seconds(30));
  EXPECT_EQ(s.tmux.exit_status(), "0");
}

}  // namespace
