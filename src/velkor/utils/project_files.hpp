#pragma once
// The project's .velkor/ files: its configuration, the last goal and the last proposal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velkor/utils/json.hpp"

namespace velkor::env {
class App;
}

namespace velkor::utils {

// The written form of .velkor/config.json: JSON indented by 2, non-ASCII as \u escapes, keys in
// map order, no final line break. Every writer of the file uses it.
std::string project_config_text(const Json& value);
// Replaces .velkor/config.json (an absolute path under the current directory) with `config`,
// creating .velkor when missing: atomically, an existing file's mode kept; a link there (or
// .velkor as a link) is refused and nothing is written through it (env::project_folder). A value
// holding NaN or Infinity is refused before anything is written. On any failure prints "\nError
// saving project configuration to <path>: <error>" in red and returns false; never raises.
bool save_project_config(env::App& app, const Json& config);
// The largest .velkor/config.json read: a hand-edited file holds a few KiB, and parsing one of
// this size with its ignore patterns takes a few dozen MiB at most.
inline constexpr std::uint64_t MAX_PROJECT_CONFIG_BYTES = 1024 * 1024;
// The project's .velkor/config.json, never read through a link (LinkRefusedError "Refusing to
// read .velkor/config.json: it is a symbolic link."): the default configuration when there is no
// file; {} for a file of white space only; a configuration without `ignore` (also that {}) gets
// the default ignore list as its first key. A file that cannot be read, is larger than
// MAX_PROJECT_CONFIG_BYTES ("Cannot read .velkor/config.json: it is larger than 1 MiB (<its
// size>)", refused before it is read), is not JSON, not an object, or holds NaN/Infinity raises
// an error naming the file.
Json load_project_config();
// Reading the project configuration's sections: a configuration, section or value that is falsy
// (absent, null, false, 0, "", [] or {}) counts as empty. A truthy configuration that is not an
// object raises ValueError "Project configuration is not an object"; a truthy section that is not
// an object "Project configuration key '<section>' is not an object"; a truthy command that is not
// text "Project configuration key '<section>.<key>' is not text".
// The section as an object ({} when empty).
Json config_section(const std::optional<Json>& config, std::string_view section);
Json config_section(const Json& config, std::string_view section);
// A command of a section (as config_section gives it), stripped of white space ("" when empty).
std::string config_text(const Json& section_value, std::string_view section, std::string_view key);
// A switch of a section: the truth of its value (absent is false).
bool config_flag(const Json& section_value, std::string_view key);
// True when .velkor/config.json and the summaries database both exist in the project.
bool isInitialised();
// The last goal text saved in .velkor/; "" (and a developer-log warning) when there is none or
// it cannot be read (a link there included).
std::string load_last_goal();
// Keeps the goal in .velkor/last_goal.txt. A link there (or .velkor as a link) is not written
// through: the yellow line "<refusal> The last goal was not saved." once per run; another failure
// (a full disk included) is the warning "Could not save the last goal: <error>". Never raises.
void save_last_goal(env::App& app, std::string_view goal) noexcept;
// Keeps the latest proposal text in .velkor/last_proposal.md, beside the last goal (nothing reads
// it back). A link there: "<refusal> The proposal was not saved." as for the goal; another
// failure is the warning "Could not save the last proposal: <error>". Never raises.
void save_last_proposal(env::App& app, std::string_view text) noexcept;

}  // namespace velkor::utils
