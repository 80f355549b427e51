#include "velkor/codebase/write_default_config.hpp"

#include <string>

#include "platform/misc/misc.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/default_config.hpp"
#include "velkor/core/project_dirs.hpp"
#include "velkor/core/settings.hpp"
#include "velkor/utils/command_approvals.hpp"
#include "velkor/utils/project_files.hpp"

namespace velkor::write_default_config {

void detail::write_default_config(env::App& app, const nlohmann::ordered_json& content) {
  const std::string path =
      std::string(env::VELKOR_DIR) + "/" + std::string(env::PROJECT_CONFIG_FILE);
  // Something already there (a dangling link included) is never written through; a link is
  // refused, anything else kept as it is.
  if (!env::project_folder(true)->create_new(env::PROJECT_CONFIG_FILE,
                                             utils::project_config_text(content)))
    return;
  // Commands velkor wrote itself are the user's own: they run without being asked about.
  utils::approve_configured_commands(app.project_root, content);
  app.print("\nCreated " + path, "green");
}

void write_default_config(env::App& app) {
  detail::write_default_config(app, default_config::DEFAULT_PROJECT_CONFIG());
}

}  // namespace velkor::write_default_config
