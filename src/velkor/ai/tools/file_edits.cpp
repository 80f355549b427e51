// The steps the file tools share: the place a tool may read or edit, and at the end the new text
// written, the file recorded, the result said.

#include <cerrno>
#include <string>

#include "platform/misc/confined_files.hpp"
#include "platform/misc/misc.hpp"
#include "platform/runtime/errors.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/text/text.hpp"
#include "velkor/ai/tools/file_edits.hpp"
#include "velkor/ai/tools/verbose_message.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/core/protected_places.hpp"

namespace velkor::ai::tools::file_edits {

namespace misc = platform::misc;

namespace {

// C0, DEL and C1: a name holding one breaks listings, commit messages and the screen.
bool has_control_character(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // In UTF-8 the C1 characters are the byte 0xc2 followed by 0x80 to 0x9f. So c2 85 is refused,
    // while c2 a0 (a no-break space) and c3 a9 (é) pass.
    if (c == 0xc2 && i + 1 < path.size()) {
      const auto next = static_cast<unsigned char>(path[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

}  // namespace

misc::ConfinedPath editable_place(const std::filesystem::path& project_root,
                                  const std::string& path, bool creating) {
  // Confinement and protection are settled first, so a path that fails them gets that refusal even
  // if its name also holds a control character.
  auto place = misc::resolve_confined(project_root, path, env::protected_places());
  misc::require_unprotected(place, path);
  if (has_control_character(path)) {
    throw misc::PathError("Path " + platform::text::repr(path) +
                          " holds a control character, which file names may not hold.");
  }
  const int err = misc::spelling_error(place, creating);
  // A missing file is each tool's own not-found answer (names_regular_file).
  if (err != 0 && (creating || err != ENOENT))
    throw platform::runtime::FileError(err, place.shown.string());
  return place;
}

misc::ConfinedPath readable_place(const std::filesystem::path& project_root,
                                  const std::string& path) {
  // Same order as in editable_place, but without the control character check: a file that already
  // has such a name can still be read.
  auto place = misc::resolve_confined(project_root, path, env::protected_places());
  misc::require_unprotected(place, path, "do not read files");
  if (const int err = misc::spelling_error(place, false))
    throw platform::runtime::FileError(err, place.shown.string());
  return place;
}

// Nothing is returned and the file need not exist; the key is only tested. A PathError from
// resolving is not passed on, so a key outside the project is refused only if it names a protected
// folder.
void require_readable_key(const std::filesystem::path& project_root, const std::string& path) {
  misc::ConfinedPath place;
  try {
    place = misc::resolve_confined(project_root, path, env::protected_places());
  } catch (const misc::PathError&) {
    // A key no file could have (absolute, outside): only its own components can name the folders.
    place.protected_names = env::protected_places().names;
    // Whole components are compared. With ".git" among the names, "/elsewhere/.git/config" is
    // refused, while "/elsewhere/.github/config" passes.
    for (const auto& part : std::filesystem::path(path))
      for (const auto& name : place.protected_names) place.is_protected |= part == name;
  }
  misc::require_unprotected(place, path, "do not read files");
}

bool names_regular_file(const misc::ConfinedPath& place) {
  // Both tests are needed: the target may exist although the system would refuse the path as it
  // was spelt.
  return misc::spelling_error(place, false) == 0 && misc::is_regular_file(place.target);
}

void report_failed_change(const std::shared_ptr<env::GoalRecord>& record, const std::string& path,
                          const std::string& result) noexcept {
  // A failure to note the change is only logged, so the user still gets to see the result line
  // below.
  try {
    if (record) record->note_change(path, false);
  } catch (const std::exception& e) {
    platform::runtime::logging::error("The failed change of {} was not noted: {}", path, e.what());
  }
  verbose_message::show_line(result, "red");
}

std::string write_replacements(env::App& app, std::string_view tool,
                               const misc::ConfinedPath& place, const std::string& path,
                               std::string_view content, std::size_t count,
                               const std::shared_ptr<env::GoalRecord>& record) {
  // The write comes first: if it throws, the file is not recorded as modified and no success is
  // reported. `content` is the whole new text with the replacements already made; `count` only
  // feeds the sentence.
  misc::atomic_replace_file(place.target.string(), content, place.shown.string());
  env::GoalRecord& changed = env::require_issue(record);
  // The two records use different spellings: the modified file is stored relative to the root, the
  // change under the path as the tool was given it. report_failed_change uses that same spelling,
  // so a failed and a later successful edit of one path carry the same name.
  changed.add_modified_file(misc::relative_to_root(place, place.target));
  changed.note_change(path, true);
  const std::string result =
      "Successfully performed " + std::to_string(count) + " replacements in '" + path + "'.";
  platform::runtime::logging::info("[TOOL] {} : {}", tool, result);
  verbose_message::verbose_message(app, "Editing file `" + path + "`");
  return result;
}

}  // namespace velkor::ai::tools::file_edits
