#pragma once
// The fetch_summaries tool: the stored summaries of the files a model names.

#include <string>

#include <nlohmann/json.hpp>

namespace velkor::env {
class App;
}

namespace velkor::ai::tools::fetch_summaries {

using Json = nlohmann::ordered_json;

// The JSON text (Python's one-line form, ASCII escapes) of {path: the entry's data, or "No summary
// found for this file."} for each path in first-request order, read from the summaries store in
// the working directory; or the error sentence. Raises nothing but Cancelled. Worker thread.
std::string fetch_summaries(env::App& app, const Json& filepaths);

}  // namespace velkor::ai::tools::fetch_summaries
