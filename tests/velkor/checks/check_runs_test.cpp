// The goal's outcome line for a check's failed run.
#include "velkor/checks/check_runs.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace cr = velkor::check_runs;

// Feeds hand-made shell results to last_lines and checks the text it makes of them: the end of
// stderr, else of stdout, else a sentence with the exit status.
TEST(CheckLastLines, TheOutcomeLineShowsTheEndOfTheRun) {
  velkor::utils::ShellResult r;
  r.returncode = 2;
  r.stdout_text = "compiling\n";
  // Blank lines do not count: of the six others the last five stay, so `a` drops out, and trailing
  // spaces are cut.
  r.stderr_text = "a\n\nb\nc\n  \nd\ne\nmain.c:3: error: expected ';'   \n";
  EXPECT_EQ(cr::last_lines(r, "the build"),
            "the build's last lines:\n  b\n  c\n  d\n  e\n  main.c:3: error: expected ';'");
  r.stderr_text = " \n";
  r.stdout_text = "only here\n";
  EXPECT_EQ(cr::last_lines(r, "the build"), "the build's last lines:\n  only here");
  // A line of 400 characters is cut to 300 and marked with three dots.
  r.stdout_text = std::string(400, 'x');
  EXPECT_EQ(cr::last_lines(r, "the build"),
            "the build's last lines:\n  " + std::string(300, 'x') + "...");
  r.stdout_text.clear();
  r.returncode.reset();
  EXPECT_EQ(cr::last_lines(r, "the build"),
            "the build exited with status unknown and printed nothing.");
  // The subject is the check's.
  r.returncode = 1;
  EXPECT_EQ(cr::last_lines(r, "the lint check"),
            "the lint check exited with status 1 and printed nothing.");
  r.stderr_text = "calc.sh:3: bad\n";
  EXPECT_EQ(cr::last_lines(r, "the lint check"), "the lint check's last lines:\n  calc.sh:3: bad");
}

}  // namespace
