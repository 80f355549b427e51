/*
 * Fetches the README over HTTP, cuts out its command reference and stores it in the application as
 * a map from command to Markdown text. The parser works on plain text and separates "no such
 * section" from "section without commands", and the download coroutine relies on that: only a
 * found section replaces the stored map. After a failed request or a missing section, the earlier
 * map stays in place and the caller gets an empty object.
 */
#include "velkor/codebase/index_readme.hpp"

#include "platform/net/http.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/regex.hpp"
#include "platform/text/text.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/settings.hpp"

namespace velkor::index_readme {

namespace runtime = platform::runtime;
namespace text = platform::text;
namespace logging = platform::runtime::logging;
using Json = nlohmann::ordered_json;

namespace detail {

std::optional<Json> parse_command_reference(std::string_view content) {
  static const text::Regex SECTION_START(R"(^##\s+Command Reference\s*$)",
                                         {.ignore_case = true, .multiline = true});
  static const text::Regex SECTION_END(R"(^(?:##\s+|\-{3,})\s*$)", {.multiline = true});
  // Tried on one line at a time, so it needs no multiline option. "### /init" gives "/init". A
  // heading with further words after the command does not match and is kept as body text.
  static const text::Regex HEADING(R"(^###\s+(/\S+)\s*$)");

  auto start = SECTION_START.search(content);
  if (!start) {
    logging::warning("Could not find '## Command Reference' section in README.");
    return std::nullopt;
  }
  // The rest is searched as a text of its own, so "^" matches at its start.
  std::string relevant(content.substr(start->end()));
  // The offset counts from the start of the cut-out text, so it can serve directly as the new
  // length.
  if (auto end = SECTION_END.search(relevant)) relevant.resize(end->start());

  Json commands = Json::object();
  std::optional<std::string> current;
  std::vector<std::string> lines;
  // Called at each heading and once at the end. A heading with no line at all below it is dropped,
  // one followed by a blank line is stored with empty text, and a repeated command replaces the
  // earlier text.
  auto store = [&] {
    if (current && !lines.empty()) commands[*current] = text::strip(text::join(lines, "\n"));
  };
  for (auto& line : text::splitlines(relevant)) {
    if (auto m = HEADING.match(line)) {
      // Must run before the name and the lines are reset, as it stores the command that has just
      // ended.
      store();
      current = m->group(1);
      lines.clear();
    } else if (current) {
      lines.push_back(std::move(line));
    }
  }
  // The last command has no heading after it to trigger the store.
  store();
  if (commands.empty())
    logging::warning("Command Reference section found, but no commands were parsed.");
  return commands;
}

}  // namespace detail

runtime::Async<Json> index_readme(env::App& app) {
  const std::string url = env::README_URL();
  std::string content;
  try {
    platform::net::Request request;
    request.method = "GET";
    request.url = url;
    request.timeout = 10.0;
    auto response = co_await platform::net::request(std::move(request));
    content = response.text();
  } catch (const runtime::HttpStatusError& e) {
    // Handled apart from other request errors so that the status and reason can be logged.
    logging::error("HTTP error fetching README from {}: {} - {}", url, e.status(), e.reason());
    co_return Json::object();
  } catch (const runtime::RequestError& e) {
    logging::error("Error fetching README from {}: {}", url, e.what());
    co_return Json::object();
  }
  auto commands = detail::parse_command_reference(content);
  // Leaves before the assignment, so the commands known so far are kept.
  if (!commands) co_return Json::object();
  // The coroutine runs on the loop, so this one assignment is what readers see.
  app.command_ref = *commands;
  co_return *commands;
}

}  // namespace velkor::index_readme
