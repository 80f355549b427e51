// The steps the editing tools share: the place a tool may edit, and at the end the new text
// written, the file recorded, the result said.

#include <string>

#include "platform/misc/misc.hpp"
#include "platform/runtime/logging.hpp"
#include "velkor/env.hpp"
#include "velkor/utils.hpp"

namespace velkor::utils {

platform::misc::ConfinedPath editable_place(const std::filesystem::path& project_root,
                                            const std::string& path) {
  auto place =
      platform::misc::resolve_confined(project_root, path, {".git", std::string(env::VELKOR_DIR)});
  platform::misc::require_unprotected(place, path);
  return place;
}

std::string write_replacements(std::string_view tool, const platform::misc::ConfinedPath& place,
                               const std::string& path, std::string_view content, std::size_t count,
                               const std::shared_ptr<env::GoalRecord>& record) {
  platform::misc::atomic_replace_file(place.target.string(), content, place.shown.string());
  env::require_issue(record).add_modified_file(path);
  const std::string result =
      "Successfully performed " + std::to_string(count) + " replacements in '" + path + "'.";
  platform::runtime::logging::info("[TOOL] {} : {}", tool, result);
  verbose_message("Editing file `" + path + "`");
  return result;
}

}  // namespace velkor::utils
