#pragma once
// The temporaries of the atomic writers (misc.hpp's atomic_write_file and atomic_replace_file): how
// they are named, and the removal of those a killed process left behind.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace velkor::platform::misc {

// True for a name the writers give their temporary: "." + the target's name + ".tmp-" + ten of
// [a-z0-9]; when `beside` is given, only one for a target of that name.
bool is_writer_temp_name(std::string_view name, std::optional<std::string_view> beside = {});
// Removes the writers' temporaries left beside `target` (each a regular file, never followed
// through a link) by a process killed between their creation and their rename; `target`'s folder
// is opened as named, not through a link in its last component. The number removed; a folder
// that cannot be listed removes nothing.
std::size_t remove_writer_temps(const std::filesystem::path& target);

namespace detail {
// Makes every atomic write stop after writing its temporary, before the rename, and leave the
// temporary behind as a kill there would; the write then fails with ECANCELED (tests only).
void set_writes_killed_before_rename(bool on);
}  // namespace detail

}  // namespace velkor::platform::misc
