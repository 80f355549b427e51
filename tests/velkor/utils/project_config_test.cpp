// The project configuration's writer, the saved proposal, the developer rate and the hours text.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/misc/misc.hpp"
#include "support/fake_app.hpp"
#include "support/full_disk.hpp"
#include "support/log_capture.hpp"
#include "support/temp_project.hpp"
#include "velkor/core/settings.hpp"
#include "velkor/utils/path_patterns.hpp"
#include "velkor/utils/project_files.hpp"
#include "velkor/utils/rates.hpp"

namespace velkor::utils {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::LogCapture;
using testing::TempProject;

// Sorted because a directory iterator gives its entries in no set order.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Reads the permission bits together with the set-id and sticky bits, and leaves out the file
// type.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(SaveProjectConfig, WritesTheTextFormAndCreatesTheFolder) {
  TempProject project;
  FakeApp app;
  // The values are chosen for the text form: 80.0 must keep its decimal, é must be written as an
  // ASCII escape, and the keys must stay in this order and not be sorted.
  Json config = {{"dev_rate", 80.0}, {"ignore", {"b\u00e9", "a"}}, {"auto_commit", true}};
  ASSERT_TRUE(save_project_config(app, config));
  EXPECT_EQ(TempProject::read(".velkor/config.json"), project_config_text(config));
  EXPECT_EQ(project_config_text(config),
            "{\n  \"dev_rate\": 80.0,\n  \"ignore\": [\n    \"b\\u00e9\",\n    \"a\"\n  ],\n"
            "  \"auto_commit\": true\n}");
  EXPECT_EQ(load_project_config(), config);
  EXPECT_TRUE(app.prints.empty());
  // The mask can be read only by setting it, so it is set to zero for a moment and put straight
  // back.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // A new file gets the ordinary mode for the user's mask: with 022 that is 0644. A writer that
  // goes through a private temporary file has to widen the mode to pass.
  EXPECT_EQ(mode_of(".velkor/config.json"), 0666u & ~static_cast<unsigned>(mask));
}

TEST(SaveProjectConfig, KeepsAnExistingFilesMode) {
  TempProject project;
  FakeApp app;
  fs::create_directory(".velkor");
  TempProject::write(".velkor/config.json", "{}");
  ::chmod(".velkor/config.json", 0640);
  // 0640 differs from what common masks give a new file, so the check below fails if the save
  // replaces the file without carrying its mode over.
  ASSERT_TRUE(save_project_config(app, {{"auto_commit", false}}));
  EXPECT_EQ(TempProject::read(".velkor/config.json"), "{\n  \"auto_commit\": false\n}");
  EXPECT_EQ(mode_of(".velkor/config.json"), 0640u);
}

// A link shipped as the file or as its folder is neither written through nor read through.
TEST(ProjectConfig, LinksAreRefusedBothWays) {
  // The steps are plain function pointers, so the lambdas in the rows cannot capture anything and
  // work on the current folder.
  struct Row {
    const char* name;
    void (*arrange)();
    std::string shown;  // the link the refusal names
  };
  // A relative link is resolved from the folder that holds it. From p/.velkor it takes two steps
  // up to reach "outside", and from p just one.
  const std::vector<Row> rows = {
      {"a link to an outside file",
       [] {
         fs::create_directory(".velkor");
         fs::create_symlink("../../outside/real.json", ".velkor/config.json");
       },
       ".velkor/config.json"},
      {"a dangling link",
       [] {
         fs::create_directory(".velkor");
         fs::create_symlink("../../outside/new.json", ".velkor/config.json");
       },
       ".velkor/config.json"},
      {"the folder as a link", [] { fs::create_symlink("../outside", ".velkor"); }, ".velkor"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempProject project;
    FakeApp app;
    fs::create_directories("outside");
    TempProject::write("outside/real.json", "{\"dev_rate\": 1}");
    fs::create_directories("p");
    // The project is a subfolder here, so that "outside" really lies outside it while still being
    // inside the temporary folder.
    fs::current_path("p");
    row.arrange();
    EXPECT_FALSE(save_project_config(app, {{"dev_rate", 91}}));
    ASSERT_EQ(app.prints.size(), 1u);
    // Two paths appear in the message: the file that was to be saved, in full, and the link that
    // stopped it. They differ in the last row, where the folder is the link.
    EXPECT_EQ(app.prints[0].text, "\nError saving project configuration to " +
                                      (fs::current_path() / ".velkor/config.json").string() +
                                      ": Refusing to write " + row.shown +
                                      ": it is a symbolic link.");
    // Reading raises and prints nothing, unlike saving, which prints its error and returns false.
    try {
      (void)load_project_config();
      ADD_FAILURE() << "read through a link";
    } catch (const platform::misc::LinkRefusedError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Refusing to read " + row.shown + ": it is a symbolic link.");
    }
    // Back to the temporary root, since the paths in the next two checks are relative to it.
    fs::current_path("..");
    EXPECT_EQ(TempProject::read("outside/real.json"), "{\"dev_rate\": 1}");
    // Shows that the dangling link's target, new.json, was not created by writing through the
    // link.
    EXPECT_EQ(entries("outside"), std::vector<std::string>{"real.json"});
  }
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in an #if of its own because a compiler that lacks __has_feature could not
// parse it in the same condition as the defined() check.
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

// The peak resident memory of the process so far, in bytes.
std::uint64_t peak_memory() {
  rusage usage{};
  EXPECT_EQ(::getrusage(RUSAGE_SELF, &usage), 0);
  // Linux reports ru_maxrss in KiB. The figure is a high-water mark that does not fall when memory
  // is freed, so only its growth between two calls means anything.
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

// A cloned project ships its configuration: one past the limit is refused by its size, unread,
// whatever it holds; one at the limit is read, and it and its ignore patterns take a small
// multiple of its size.
TEST(ProjectConfig, AFileOverTheSizeLimitIsRefusedUnread) {
  TempProject project;
  fs::create_directories(".velkor");
  const std::uint64_t limit = MAX_PROJECT_CONFIG_BYTES;
  // Files at the limit: many short patterns, and patterns of wildcards only, the most an entry of
  // the file and a character of a pattern cost.
  const auto at_limit = [&](const std::function<std::string(int)>& pattern) {
    std::string text = "{\"ignore\": [";
    // An entry is added only while more than 40 bytes are free, which is more than the longest
    // entry and the closing text take together. The subtraction below therefore cannot wrap, and
    // the blanks it adds are valid after the end of a JSON document.
    for (int i = 0; text.size() + 40 < limit; ++i) text += "\"" + pattern(i) + "\",";
    text += "\"end\"]}";
    text.append(limit - text.size(), ' ');
    return text;
  };
  const std::string short_ones = at_limit([](int i) { return "p" + std::to_string(i); });
  const std::string wildcards = at_limit([](int) { return "*?*?*?*?*?*?*?*?*?*?*?*?"; });
  // One byte too many tests the limit itself. The size past 64 MiB makes a read visible, because
  // loading it would push the peak far over the bound checked below.
  for (const std::uint64_t size : {limit + 1, (std::uint64_t{64} << 20) + 1}) {
    SCOPED_TRACE(size);
    {
      TempProject::write(".velkor/config.json", short_ones);
    }
    // Growing a file this way fills it with zero bytes without the test having to hold them in
    // memory, which would raise the peak before it is measured.
    ASSERT_EQ(::truncate(".velkor/config.json", static_cast<off_t>(size)), 0);
    const std::uint64_t before = peak_memory();
    try {
      load_project_config();
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()),
                "Cannot read .velkor/config.json: it is larger than 1 MiB (" +
                    std::to_string(size) + " bytes)");
    }
    // The 8 MiB allowance leaves room for small allocations but not for the larger file's
    // contents.
    EXPECT_LT(peak_memory() - before, std::uint64_t{8} << 20);
  }
  // The costlier first: each is measured against the peak the ones before it left.
  for (const std::string* text : {&wildcards, &short_ones}) {
    TempProject::write(".velkor/config.json", *text);
    const std::uint64_t before = peak_memory();
    {
      const Json config = load_project_config();
      const PathPatterns patterns(pattern_list_setting(config, "ignore"));
      // "end" is the last entry of both files, so matching it shows that the list was read through
      // to its end.
      EXPECT_TRUE(should_ignore("end", patterns));
      // The wildcard pattern matches any single name with at least as many characters as it has
      // question marks, which this one has. None of the short names such as p0 matches it.
      EXPECT_EQ(should_ignore("another-name-of-some-length", patterns), text == &wildcards);
    }
    const std::uint64_t used = peak_memory() - before;
    // The sanitizers' red zones and quarantine make every allocation dearer.
    EXPECT_LT(used, (SANITIZED ? 128 : 24) * limit) << used;
  }
}

TEST(SaveProjectConfig, FailuresPrintOneRedLineAndLeaveTheOldFile) {
  struct Row {
    const char* name;
    void (*arrange)();
    Json config;
    std::string error;  // the error text after the path
  };
  const Json good = {{"dev_rate", 90}};
  // A row with an empty error checks only the start of the message. The infinity row needs the
  // exact text: JSON has no such number, so the value has to be refused before the old file is
  // touched.
  const std::vector<Row> rows = {
      {"velkor is a file", [] { TempProject::write(".velkor", "x"); }, good, ""},
      {"config.json is a directory", [] { fs::create_directories(".velkor/config.json"); }, good,
       ""},
      {"a non-finite value",
       [] {
         fs::create_directory(".velkor");
         TempProject::write(".velkor/config.json", "{\"old\": 1}");
       },
       {{"dev_rate", std::numeric_limits<double>::infinity()}},
       "Out of range float values are not JSON compliant"},
      {"a write that fails halfway",
       [] {
         fs::create_directory(".velkor");
         TempProject::write(".velkor/config.json", "{\"old\": 1}");
         // This switch belongs to the process and not to the project, so it stays on until the
         // loop turns it off again.
         platform::misc::detail::set_replace_fails_halfway(true);
       },
       good, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempProject project;
    FakeApp app;
    row.arrange();
    // The rows start from different states, such as .velkor being a file or config.json being a
    // folder, so what is there is recorded first and compared after the failed save.
    const bool was_file = fs::is_regular_file(".velkor/config.json");
    const std::string before = was_file ? TempProject::read(".velkor/config.json") : "";
    const std::vector<std::string> listed =
        fs::is_directory(".velkor") ? entries(".velkor") : std::vector<std::string>{};
    EXPECT_FALSE(save_project_config(app, row.config));
    // Reset before the first ASSERT, which could leave the test early and make later writes fail
    // as well.
    platform::misc::detail::set_replace_fails_halfway(false);
    const std::string path = (fs::current_path() / ".velkor/config.json").string();
    // An ASSERT because the next lines index the first print, which would be out of range if
    // nothing had been printed.
    ASSERT_EQ(app.prints.size(), 1u);
    EXPECT_EQ(app.prints[0].style, "red");
    const std::string lead = "\nError saving project configuration to " + path + ": ";
    EXPECT_EQ(app.prints[0].text.substr(0, lead.size()), lead);
    if (!row.error.empty()) EXPECT_EQ(app.prints[0].text, lead + row.error);
    if (was_file) EXPECT_EQ(TempProject::read(".velkor/config.json"), before);
    // No temporary file is left behind.
    if (fs::is_directory(".velkor")) EXPECT_EQ(entries(".velkor"), listed);
  }
}

TEST(GetDevRate, TableOfStoredValues) {
  struct Row {
    const char* name;
    const char* file;  // nullptr: no file
    // The configuration the app holds in memory, as opposed to the one in the file.
    std::optional<Json> live;
    double rate;
    std::string warning;
  };
  // A file that parses decides alone: without the key the default applies, even though the live
  // rate in that row is 75. The live rate is used only when the file cannot be parsed. A present
  // value has to be a number above zero, and one that is not is named in the warning in Python's
  // spelling, so true shows as True and null as None.
  const std::vector<Row> rows = {
      {"no file", nullptr, std::nullopt, env::DEFAULT_DEV_RATE, ""},
      {"80.0", R"({"dev_rate": 80.0})", std::nullopt, 80.0, ""},
      {"80", R"({"dev_rate": 80})", std::nullopt, 80.0, ""},
      {"62.5", R"({"dev_rate": 62.5})", std::nullopt, 62.5, ""},
      {"no key", R"({"auto_commit": true})", Json{{"dev_rate", 75}}, env::DEFAULT_DEV_RATE, ""},
      {"a text", R"({"dev_rate": "80"})", std::nullopt, env::DEFAULT_DEV_RATE, "80"},
      {"a boolean", R"({"dev_rate": true})", std::nullopt, env::DEFAULT_DEV_RATE, "True"},
      {"zero", R"({"dev_rate": 0})", std::nullopt, env::DEFAULT_DEV_RATE, "0"},
      {"negative", R"({"dev_rate": -5})", std::nullopt, env::DEFAULT_DEV_RATE, "-5"},
      {"null", R"({"dev_rate": null})", std::nullopt, env::DEFAULT_DEV_RATE, "None"},
      {"unparsable, live rate", "{nope", Json{{"dev_rate", 75}}, 75.0, ""},
      {"unparsable, no live rate", "{nope", std::nullopt, env::DEFAULT_DEV_RATE, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempProject project;
    FakeApp app;
    app.project_config = row.live;
    if (row.file) {
      fs::create_directory(".velkor");
      TempProject::write(".velkor/config.json", row.file);
    }
    LogCapture log;
    // The comparison is exact because the stored rate has to come back unchanged.
    EXPECT_EQ(get_dev_rate(app), row.rate);
    // A row without a warning expects an empty log, so a parse failure or a missing file must stay
    // silent too.
    EXPECT_EQ(log.text(),
              row.warning.empty()
                  ? std::string()
                  : "[WARNING] Ignoring invalid dev_rate in the project configuration: " +
                        row.warning + "\n");
  }
}

TEST(FormatHoursToHM, Table) {
  struct Row {
    double hours;
    const char* text;
  };
  // Rounding must carry into the hours: 1.999 hours are 119.94 minutes, which round to 120 and
  // give "2h 0m", not "1h 60m". Values that are negative, infinite or not a number give zero.
  const std::vector<Row> rows = {
      {0, "0h 0m"},
      {0.5, "0h 30m"},
      {2.5, "2h 30m"},
      {1.999, "2h 0m"},
      {100.25, "100h 15m"},
      {std::nan(""), "0h 0m"},
      {-1, "0h 0m"},
      {-0.0, "0h 0m"},
      {std::numeric_limits<double>::infinity(), "0h 0m"},
      {1.0 / 120, "0h 1m"},  // half a minute rounds away from zero
  };
  for (const auto& row : rows) EXPECT_EQ(format_hours_to_h_m(row.hours), row.text) << row.hours;
  // 1e300 fits no integer type, so a conversion through one would give a wrong or undefined
  // result. The hours have to be written out in full digits.
  const std::string huge = format_hours_to_h_m(1e300);
  // Keeps the subtraction of four in the next line from wrapping on a short text.
  ASSERT_GT(huge.size(), 5u);
  EXPECT_EQ(huge.substr(huge.size() - 4), "h 0m");
  EXPECT_EQ(huge.substr(0, 4), "1000");
  // The first character that is not a digit must be the "h" of the ending, which rules out an
  // exponent or a decimal point.
  EXPECT_EQ(huge.find_first_not_of("0123456789"), huge.size() - 4);
}

TEST(SaveLastProposal, WritesBesideTheLastGoal) {
  TempProject project;
  FakeApp app;
  save_last_proposal(app, "# Plan\nDo it.");
  EXPECT_EQ(TempProject::read(project.root() / ".velkor/last_proposal.md"), "# Plan\nDo it.");
  // A second save replaces the text and does not append to it.
  save_last_proposal(app, "second");
  EXPECT_EQ(TempProject::read(project.root() / ".velkor/last_proposal.md"), "second");
}

TEST(SaveLastProposal, AFailureIsAWarningOnly) {
  TempProject project;
  // A plain file with the folder's name makes creating the folder fail with error 17, the one
  // named in the log line below.
  TempProject::write(project.root() / ".velkor", "a file where the folder belongs");
  FakeApp app;
  LogCapture log;
  EXPECT_NO_THROW(save_last_proposal(app, "text"));
  EXPECT_EQ(log.text(),
            "[WARNING] Could not save the last proposal: [Errno 17] File exists: '.velkor'\n");
}

// On a full disk (a tmpfs of the test's own, filled) each of the project's writes names it where
// it reports: the last goal and the proposal in the log, the configuration in red; nothing is
// raised and every file keeps its bytes.
TEST(ProjectWrites, AFullDiskIsNamedAsSuch) {
  TempProject project;
  // The first function sets up the old files while there is still space, and the second runs once
  // the disk is full. The result is the second one's count of faults, or a special value if no
  // private disk could be made.
  const int status = testing::run_on_full_disk(
      project.root(),
      [] {
        fs::create_directory(".velkor");
        TempProject::write(".velkor/last_goal.txt", "old goal");
        TempProject::write(".velkor/config.json", "{\"old\": 1}");
      },
      [] {
        FakeApp app;
        LogCapture log;
        const std::string full = "[Errno 28] No space left on device: ";
        int faults = 0;
        // Failed checks are counted and printed to stderr, since the returned number is what the
        // test judges in the end.
        auto expect = [&faults](bool holds, const std::string& what) {
          if (!holds) std::fprintf(stderr, "not so: %s\n", what.c_str());
          faults += holds ? 0 : 1;
        };
        // The three writes run one after another on the same full disk, which also shows that a
        // failed one does not stop the next.
        save_last_goal(app, "a new goal that does not fit");
        save_last_proposal(app, "a proposal");
        expect(!save_project_config(app, {{"dev_rate", 90}}), "the configuration is not saved");
        expect(log.text().find("[WARNING] Could not save the last goal: " + full +
                               "'.velkor/last_goal.txt'") != std::string::npos,
               log.text());
        expect(log.text().find("[WARNING] Could not save the last proposal: " + full) !=
                   std::string::npos,
               log.text());
        // The size is tested first, so that the first print is not read when there is none.
        expect(app.prints.size() == 1 && app.prints[0].style == "red" &&
                   app.prints[0].text.find(full) != std::string::npos,
               app.prints.empty() ? "no line" : app.prints[0].text);
        // The old texts must survive in full, so a writer that empties the file before writing the
        // new bytes would fail here.
        expect(TempProject::read(".velkor/last_goal.txt") == "old goal", "the last goal kept");
        expect(TempProject::read(".velkor/config.json") == "{\"old\": 1}",
               "the configuration kept");
        return faults;
      });
  // Has to come before the comparison with zero, or a system without mount namespaces would count
  // as a failure.
  if (status == testing::NO_PRIVATE_TMPFS) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace velkor::utils
