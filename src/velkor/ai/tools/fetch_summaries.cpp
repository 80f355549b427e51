/*
 * Looks up stored summaries for the paths a model asks for and answers with one JSON text. All
 * paths are checked before the store is opened, so one refused path fails the whole call and no
 * partial result is returned. Errors are logged and handed back as the answer.
 */
#include "velkor/ai/tools/fetch_summaries.hpp"

#include <exception>

#include "platform/runtime/logging.hpp"
#include "platform/store/store.hpp"
#include "platform/text/text.hpp"
#include "velkor/ai/tools/file_edits.hpp"
#include "velkor/ai/tools/tool_arguments.hpp"
#include "velkor/ai/tools/verbose_message.hpp"
#include "velkor/core/app.hpp"
#include "velkor/utils/summaries.hpp"

namespace velkor::ai::tools::fetch_summaries {

namespace logging = platform::runtime::logging;
namespace text = platform::text;

std::string fetch_summaries(env::App& app, const Json& filepaths) {
  logging::info("[TOOL] fetch_summaries({})", text::py_str(filepaths));
  try {
    const auto paths = tool_arguments::arg_text_list(filepaths, "filepaths");
    // The store may hold summaries of what the file tools refuse to read.
    for (const auto& path : paths) file_edits::require_readable_key(app.project_root, path);
    const std::string db = utils::summaries_db_path();
    auto store = platform::store::KvStore::open_reader(utils::store_place(db, "read"));
    Json result = Json::object();
    for (const auto& path : paths) {
      if (result.contains(path)) continue;  // a repeated path keeps its first place and value
      // A path without a stored value gets a sentence in its place, and the other paths are still
      // looked up.
      const auto value = store.get_text(path);
      if (!value) {
        result[path] = "No summary found for this file.";
        continue;
      }
      const auto entry = utils::parse_summary_entry(path, *value, db);
      // An entry that exists but carries no data becomes null, which keeps it distinct from the
      // not-found sentence.
      result[path] = entry.data().value_or(Json(nullptr));
    }
    store.close();
    verbose_message::verbose_message(app, "Reviewing summaries of relevant files.");
    return text::dumps(result);
  } catch (const std::exception& e) {
    const std::string message = std::string("Error getting file summaries: ") + e.what();
    logging::error("[TOOL]: fetch_summaries : {}", message);
    return message;
  }
}

}  // namespace velkor::ai::tools::fetch_summaries
