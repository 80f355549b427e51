// A newcomer's way to a signed-in session against the local backend, in tmux: the README's
// local-backend steps typed into a shell as written, and /login finished in headless Chromium on
// the offline sign-in page.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/velkor_session.hpp"
#include "platform/text/text.hpp"

namespace fs = std::filesystem;
using namespace velkor::e2e;

namespace {

constexpr const char* README_SECTION = "## Use it against the local backend";
// The shell's prompt (PS1 is "readme-step$ "; the screen's rows end without their blanks).
constexpr const char* PROMPT = "readme-step$";

// The command lines of the section's ```sh blocks, in order; comments and blank lines left out.
std::vector<std::string> readme_commands() {
  std::istringstream readme(slurp(source_dir() / "README.md"));
  std::vector<std::string> commands;
  bool in_section = false;
  bool in_block = false;
  for (std::string line; std::getline(readme, line);) {
    if (line.starts_with("## ")) in_section = line == README_SECTION;
    if (!in_section) continue;
    if (line.starts_with("```")) {
      in_block = !in_block && line == "```sh";
      continue;
    }
    const std::string command = velkor::platform::text::strip(line);
    if (in_block && !command.empty() && !command.starts_with("#")) commands.push_back(command);
  }
  return commands;
}

// The shell waits at its prompt: the screen's last non-blank row is the prompt alone.
bool at_prompt(TmuxSession& tmux) {
  std::istringstream rows(tmux.capture());
  std::string last;
  for (std::string row; std::getline(rows, row);) {
    row = velkor::platform::text::rstrip(row);
    if (!row.empty()) last = row;
  }
  return last == PROMPT;
}

std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// From a fresh HOME, in a folder laid out as a checkout (its build/ and demo/ are this tree's),
// each command of the README's section is typed into a shell as a user would, waiting for the
// prompt, the emulator's ready line or velkor's screen; velkor runs in the steps' copy of the
// sample project, and /usage shows the seeded account.
TEST(LocalBackendE2E, ReadmeStepsReachASignedInUsage) {
  const std::vector<std::string> commands = readme_commands();
  ASSERT_GE(commands.size(), 3u) << "no ```sh steps under '" << README_SECTION << "'";
  TmuxSession tmux;
  const fs::path checkout = tmux.dir() / "checkout";
  fs::create_directories(checkout);
  fs::create_directory_symlink(std::getenv("VELKOR_BINARY_DIR"), checkout / "build");
  fs::create_directory_symlink(source_dir() / "demo", checkout / "demo");
  StartOptions o;
  o.cols = 160;
  o.rows = 50;
  o.cwd = checkout.string();
  o.env = {{"PS1", std::string(PROMPT) + " "}};
  tmux.start({"sh", "-i"}, o);
  tmux.wait_for_text(PROMPT, std::chrono::seconds(30));
  bool ran_velkor = false;
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    ASSERT_FALSE(ran_velkor) << "steps after starting velkor are not commands of the shell";
    const std::size_t prompts = count(tmux.capture(), PROMPT);
    tmux.send_text(command);
    tmux.send_keys({"Enter"});
    if (command.find("velkor-backend-emulator") != std::string::npos && command.ends_with("&")) {
      tmux.wait_for_text("velkor-backend-emulator listening on http://127.0.0.1:",
                         std::chrono::seconds(30));
    } else if (command.ends_with("build/bin/velkor\"") || command == "build/bin/velkor") {
      ran_velkor = true;
      tmux.wait_for_text("Enter /help for instructions.", std::chrono::seconds(30));
      continue;
    }
    // The build line finds the test's own build done; it still reads the whole tree.
    const auto limit = std::chrono::seconds(command.starts_with("cmake ") ? 300 : 30);
    tmux.wait_for([&] { return count(tmux.capture(), PROMPT) > prompts; }, limit,
                  "the prompt after the command");
  }
  ASSERT_TRUE(ran_velkor) << "the section never starts build/bin/velkor";
  // In the copy of the sample project, never in the checkout.
  EXPECT_TRUE(fs::exists(tmux.dir() / "velkor-sample/.git"));
  EXPECT_TRUE(fs::exists(tmux.dir() / "velkor-sample/Makefile"));
  // Signed in as the demo seed's account, as the section says.
  tmux.wait_for_text("You've been successfully logged in as demo@velkor.invalid.",
                     std::chrono::seconds(30));
  tmux.send_text("/usage");
  tmux.send_keys({"Enter"});
  tmux.wait_for_text("Current Balance: $50.00", std::chrono::seconds(30));
  tmux.send_keys({"C-q"});
  tmux.wait_for([&] { return at_prompt(tmux); }, std::chrono::seconds(30), "the shell's prompt");
  // The emulator stops on SIGTERM and takes its env file with it.
  const fs::path env_file = tmux.dir() / "velkor-emulator.env";
  EXPECT_TRUE(fs::exists(env_file));
  tmux.send_text("kill $!");
  tmux.send_keys({"Enter"});
  tmux.wait_for([&] { return !fs::exists(env_file); }, std::chrono::seconds(30),
                "the env file removed at the emulator's stop");
}

bool chromium_installed() {
  return ::access("/usr/bin/chromium", X_OK) == 0;
}

// /login against the emulator in a real browser: headless Chromium opens the redirect page, which
// leads it to the one-time address, signs in on the offline page (a seeded account's button, or
// e-mail and password) and the program shows the signed-in state.
TEST(LocalBackendE2E, LoginInHeadlessChromium) {
  if (!chromium_installed())
    GTEST_SKIP() << "Chromium is not installed at /usr/bin/chromium (deps/install installs "
                    "Debian's chromium package for this test)";
  struct Case {
    const char* name;
    const char* email;
    std::map<std::string, std::string> browser;
  };
  const std::vector<Case> cases = {
      {"seeded account's button",
       "button@velkor.invalid",
       {{"SIGN_IN_AS", "button@velkor.invalid"}}},
      {"e-mail and password",
       "form@velkor.invalid",
       {{"SIGN_IN_EMAIL", "Form@velkor.invalid"}, {"SIGN_IN_PASSWORD", "secret-password"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VelkorSession p(160, 100);
    p.backend.control(
        "POST", "users",
        Json{{"email", c.email}, {"password", "secret-password"}, {"billing", {{"balance", 7.5}}}}
            .dump());
    const fs::path result = p.home / "browser-result.json";
    std::map<std::string, std::string> env = c.browser;
    env["BROWSER"] = (source_dir() / "tests/support/chromium_browser.sh").string();
    env["SIGN_IN_RESULT"] = result.string();
    env["VELKOR_LOCAL_PORT"] = std::to_string(free_port());
    p.start(env);
    p.enter("/login");
    p.wait_for("please visit: http://localhost:" + env["VELKOR_LOCAL_PORT"] + "/");
    p.tmux().wait_for(
        [&] {
          return p.tmux().capture().find("successfully logged in") != std::string::npos ||
                 fs::exists(result);
        },
        std::chrono::seconds(120), "the browser's sign-in");
    p.wait_for("You've been successfully logged in as " + std::string(c.email) + ".");
    p.tmux().wait_for([&] { return fs::exists(result); }, std::chrono::seconds(60),
                      "the browser's result");
    const Json outcome = Json::parse(slurp(result));
    EXPECT_EQ(outcome.at("message"), "Login successful! You can close this window.")
        << outcome.dump();
    EXPECT_EQ(outcome.at("error"), "") << outcome.dump();
    // The browser was given the redirect page, never the address, and the page is gone.
    const std::string opened = outcome.at("opened").get<std::string>();
    EXPECT_TRUE(opened.starts_with("file:///")) << opened;
    p.tmux().wait_for([&] { return !fs::exists(opened.substr(7)); }, std::chrono::seconds(30),
                      "the redirect page removed");
    // No request left the machine: the page loaded nothing but the program's and the emulator's.
    for (const Json& line : outcome.at("console"))
      EXPECT_EQ(line.get<std::string>().find("ERR_"), std::string::npos) << line;
    p.expect_command_mode();
    p.enter("/usage");
    p.wait_new("Current Balance: $7.50");
  }
}

// The page of a sign-in withdrawn with Ctrl+R, used afterwards as a user coming back to it would:
// the program said the address is withdrawn, and the page says that nothing was signed in.
TEST(LocalBackendE2E, AWithdrawnSignInsPageSaysNothingWasSignedIn) {
  if (!chromium_installed())
    GTEST_SKIP() << "Chromium is not installed at /usr/bin/chromium (deps/install installs "
                    "Debian's chromium package for this test)";
  VelkorSession p(160, 100);
  const std::string email = "late@velkor.invalid";
  p.backend.control("POST", "users",
                    Json{{"email", email}, {"billing", {{"balance", 7.5}}}}.dump());
  const fs::path result = p.home / "browser-result.json";
  const fs::path hold = p.home / "come-back";
  const std::string port = std::to_string(free_port());
  p.start({{"BROWSER", (source_dir() / "tests/support/chromium_browser.sh").string()},
           {"SIGN_IN_RESULT", result.string()},
           {"SIGN_IN_AS", email},
           {"SIGN_IN_HOLD", hold.string()},
           {"VELKOR_LOCAL_PORT", port}});
  p.enter("/login");
  p.wait_for("please visit: http://localhost:" + port + "/");
  p.tmux().wait_for([&] { return fs::exists(hold.string() + ".loaded"); },
                    std::chrono::seconds(120), "the page loaded in the browser");
  p.tmux().send_keys({"C-r"});
  p.wait_for("Sign-in withdrawn: the address shown above no longer signs you in.");
  p.expect_command_mode();
  std::ofstream{hold};
  p.tmux().wait_for([&] { return fs::exists(result); }, std::chrono::seconds(120),
                    "the browser's result");
  const Json outcome = Json::parse(slurp(result));
  EXPECT_EQ(outcome.at("message"), "") << outcome.dump();
  EXPECT_TRUE(outcome.at("error").get<std::string>().starts_with("No sign-in happened: "))
      << outcome.dump();
  EXPECT_EQ(p.tmux().capture().find("successfully logged in"), std::string::npos);
  p.enter("/usage");
  p.wait_new("You must be logged in");
}

}  // namespace
