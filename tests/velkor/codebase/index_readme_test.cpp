/*
 * Runs index_readme against an emulator that serves a README, and checks the mapping it returns
 * together with what it leaves in app.command_ref. Each test sets the served bytes or queues a
 * one-shot rule for the readme route, then runs the coroutine to its end. Before a run command_ref
 * holds a marker, so a mapping replaced by an empty one can be told from one left untouched. The
 * captured log tells the failures apart, since they return the same empty object.
 */
#include "velkor/codebase/index_readme.hpp"

#include <gtest/gtest.h>

#include "support/emulator/emulator_fixture.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"

namespace velkor::index_readme {
namespace {

namespace rt = platform::runtime;
using Json = nlohmann::ordered_json;
using velkor::testing::emulator;

class IndexReadme : public ::testing::Test {
 protected:
  void SetUp() override {
    velkor::testing::reset_emulator();
    velkor::testing::export_emulator_env();
  }
  // Runs index_readme against a README of `bytes`; command_ref starts as a marker.
  Json run(const std::string& bytes, const std::string& type = "text/markdown; charset=utf-8") {
    emulator().set_readme(bytes, type);
    return run_current();
  }
  // Asks again for whatever README was set last, so a queued rule can be tried without setting the
  // bytes again.
  Json run_current() {
    app.command_ref = Json{{"marker", true}};
    velkor::testing::ScopedApp scoped(app);
    return rt::run_until_complete(rt::wait_for(index_readme(app), 60.0));
  }
  velkor::testing::FakeApp app;
  velkor::testing::LogCapture log;
};

const std::string SECTION_TOP = "# Velkor\n\nIntro.\n\n## Command Reference\n\n";

TEST_F(IndexReadme, ParsesEntriesAndAssigns) {
  // A heading opens an entry when it is "### " and one word that starts with a slash, so "/help
  // extra", "#### /sub", "### word" and even "## Sub Title" stay in the text of /help. /empty has
  // no line before the next heading and gets no entry, while the blank line under /blank gives it
  // an empty text. The bare "## " ends the section, which leaves /after unread.
  const Json got = run(SECTION_TOP +
                       "Before any heading: dropped.\n"
                       "### /help\n"
                       "Shows help.\n\n  Keeps **Markdown** and inner blanks.\n\n"
                       "### /help extra\n"
                       "#### /sub\n"
                       "### word\n"
                       "## Sub Title\n"
                       "still help\n"
                       "### /empty\n"
                       "### /blank\n"
                       "\n"
                       "### /Goal  \n"
                       "Goal text\n"
                       "## \n"
                       "### /after\nnot read\n");
  const Json expected = {
      {"/help",
       "Shows help.\n\n  Keeps **Markdown** and inner blanks.\n\n### /help extra\n#### /sub\n"
       "### word\n## Sub Title\nstill help"},
      {"/blank", ""},
      {"/Goal", "Goal text"}};
  EXPECT_EQ(got, expected);
  EXPECT_EQ(app.command_ref, expected);
  const auto requests = velkor::testing::emulator_requests("readme");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
}

TEST_F(IndexReadme, ReadmeVariants) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string type;
    Json expected;
  };
  // The rule line "---" ends the section just as the bare heading does, so /x is missing from the
  // first result. For a repeated heading the later text wins. In the last case the charset decides
  // the decoding: the byte e9 comes back as the UTF-8 pair c3 a9.
  const std::vector<Case> cases = {
      {"crlf", "## Command Reference\r\n### /help\r\nline one\r\nline two\r\n---\r\n### /x\r\n",
       "text/markdown; charset=utf-8", Json{{"/help", "line one\nline two"}}},
      {"capital heading", "## COMMAND REFERENCE  \n### /help\nh\n", "text/markdown",
       Json{{"/help", "h"}}},
      {"duplicate heading", "## Command Reference\n### /a\nfirst\n### /a\nsecond\n",
       "text/markdown", Json{{"/a", "second"}}},
      {"latin-1", "## Command Reference\n### /caf\xe9\ncr\xe8me\n",
       "text/markdown; charset=iso-8859-1", Json{{"/caf\xc3\xa9", "cr\xc3\xa8me"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.bytes, c.type), c.expected) << c.name;
    EXPECT_EQ(app.command_ref, c.expected) << c.name;
  }
}

TEST_F(IndexReadme, RuleDirectlyBelowTheHeadingGivesAnEmptyMapping) {
  // The section exists here, so the empty result is assigned and the marker goes, unlike when the
  // section is missing.
  EXPECT_EQ(run("## Command Reference\n---\n### /help\ntext\n"), Json::object());
  EXPECT_EQ(app.command_ref, Json::object());
  EXPECT_NE(
      log.text().find("[WARNING] Command Reference section found, but no commands were parsed."),
      std::string::npos);
}

TEST_F(IndexReadme, MissingSectionLeavesCommandRef) {
  EXPECT_EQ(run("# Title\n### /help\nx\n"), Json::object());
  EXPECT_EQ(app.command_ref, (Json{{"marker", true}}));
  EXPECT_NE(log.text().find("[WARNING] Could not find '## Command Reference' section in README."),
            std::string::npos);
}

TEST_F(IndexReadme, StatusAndRedirectFailuresLeaveCommandRef) {
  const std::string url = emulator().base_url() + "/README.md";
  emulator().add_rule(
      {{"match", {{"route", "readme"}}}, {"reply", {{"status", 404}}}, {"times", 1}});
  EXPECT_EQ(run(SECTION_TOP + "### /help\nx\n"), Json::object());
  EXPECT_EQ(app.command_ref, (Json{{"marker", true}}));
  EXPECT_NE(log.text().find("[ERROR] HTTP error fetching README from " + url + ": 404 - Not Found"),
            std::string::npos)
      << log.text();

  // The redirect is not followed: it is reported as an HTTP error with its own status, and
  // command_ref stays as it was.
  emulator().add_rule({{"match", {{"route", "readme"}}},
                       {"reply", {{"status", 301}, {"headers", {{"Location", "/elsewhere"}}}}},
                       {"times", 1}});
  EXPECT_EQ(run_current(), Json::object());
  EXPECT_EQ(app.command_ref, (Json{{"marker", true}}));
  EXPECT_NE(log.text().find("[ERROR] HTTP error fetching README from " + url + ": 301 - "),
            std::string::npos);
  // The next request is served normally.
  EXPECT_EQ(run_current(), (Json{{"/help", "x"}}));
}

TEST_F(IndexReadme, StalledServerIsATransportErrorAfterTenSeconds) {
  emulator().set_readme(SECTION_TOP + "### /help\nx\n");
  // The fetch has to give up by itself, well inside the 60 seconds that run_current allows.
  emulator().add_rule({{"match", {{"route", "readme"}}}, {"stall", true}, {"times", 1}});
  EXPECT_EQ(run_current(), Json::object());
  EXPECT_EQ(app.command_ref, (Json{{"marker", true}}));
  EXPECT_NE(log.text().find("[ERROR] Error fetching README from " + emulator().base_url() +
                            "/README.md: "),
            std::string::npos)
      << log.text();
}

}  // namespace
}  // namespace velkor::index_readme
