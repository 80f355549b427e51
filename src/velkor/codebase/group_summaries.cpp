// Batched group summaries: greedy token-bounded batches, one structured request per batch.

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/misc/confined_files.hpp"
#include "platform/misc/misc.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/text/text.hpp"
#include "velkor/ai/ask_model.hpp"
#include "velkor/codebase/summarise_codebase.hpp"
#include "velkor/core/enums.hpp"
#include "velkor/core/reply_schemas.hpp"

namespace velkor::summarise_codebase {

namespace fs = std::filesystem;
namespace logging = platform::runtime::logging;
namespace misc = platform::misc;
namespace rt = platform::runtime;
namespace text = platform::text;

namespace {

// The instructions, line by line as the models were tuned on them (trailing blanks included).
constexpr std::string_view GROUP_INSTRUCTIONS =
    "\n"
    "I require summaries for a set of files from a codebase that will be used \n"
    "to provide context to a LLM. The contents of the files are provided below \n"
    "using the following format.\n"
    "\n"
    "<filepath>\n"
    "```\n"
    "<file contents>\n"
    "```\n"
    "\n"
    "Generate summaries for each file provided; these summaries should adhere \n"
    "to the following instructions:\n"
    "\n"
    "  - Provide a complete but succint summary of the overall purpose of each \n"
    "    file; the summary should not exceed 250 words.\n"
    "\n"
    "  - The summary should describe what the code does; DO NOT include code.\n"
    "\n"
    "  - Also provide a short summary of each file; this should not exceed 150\n"
    "    characters in length.\n"
    "\n"
    "  - If there are function/class definitions within the file, provide a short \n"
    "    description of the purpose of each function/class. Class method definitions\n"
    "    should also get their own brief descriptions.\n"
    "\n"
    "  - For each file, include details of all dependencies (imports, requires etc.) \n"
    "    of other files within the codebase.\n"
    "\n"
    "  - If the file is a standard project configuration or data file, \n"
    "    e.g. package.json, .bazelrc, etc. then just use a single line to state \n"
    "    its purpose.\n"
    "\n"
    "  - If the file is a non-standard data or configuration file or something else,\n"
    "    try and describe its contents as concisely as possible. Do not exceed 250 \n"
    "    words to describe such files.\n"
    "\n"
    "The output should be a valid JSON object that conforms to the schema below;\n"
    "return only raw JSON without any markdown formatting or code blocks:\n"
    "\n"
    "```json\n";

// Closes the json fence that GROUP_INSTRUCTIONS leaves open after the schema, then marks where the
// files begin.
constexpr std::string_view GROUP_BANNER =
    "\n```\n\n=============\nFILE CONTENTS\n=============\n\n";

}  // namespace

namespace detail {

// Expects the text made by get_file_group_contents, whose layout is the one the instructions
// describe. The schema is turned into text once and reused for later batches.
std::string group_prompt(std::string_view batch_text) {
  static const std::string schema =
      text::dumps(reply_schemas::Summaries.json_schema(), {.indent = 2});
  std::string prompt(GROUP_INSTRUCTIONS);
  prompt += schema;
  prompt += GROUP_BANNER;
  prompt += batch_text;
  prompt += '\n';
  return prompt;
}

// Returns a reference to one shared slot, so assigning through it replaces the model call for
// file, chunk and group summaries alike. While the slot is empty, call_model uses ask_model.
ModelCaller& installed_caller() {
  static ModelCaller caller;
  return caller;
}

// The single way out to the models for this namespace. The model list is taken by reference, so
// the caller has to keep it alive until the call is done, as the callers here do with a local
// variable.
Async<std::vector<Json>> call_model(const ai::llm::ModelList& models, std::string prompt,
                                    ai::model_call::ModelParams params) {
  if (const auto& caller = installed_caller())
    co_return co_await caller(models, std::move(prompt), std::move(params));
  co_return co_await ai::ask_model::ask_model(models, std::move(prompt), std::move(params));
}

}  // namespace detail

// Keeps the order of the records and never looks back for a better fit. With a limit of 100,
// counts of 40, 50, 20, 150 and 10 give the batches 40+50, 20, 150 and 10.
std::vector<FileGroup> group_files(const std::vector<FileRecord>& files_to_summarise,
                                   std::int64_t token_limit) {
  std::vector<FileGroup> batches;
  FileGroup current;
  std::int64_t total = 0;
  for (const auto& record : files_to_summarise) {
    const std::int64_t count = record.tokens;
    // A record over the limit can share with no other. The open batch is closed first, which keeps
    // the batches in input order, and the record then goes out alone, still over the limit.
    if (count > token_limit) {
      if (!current.empty()) {
        batches.push_back(std::move(current));
        // A moved-from vector has no promised contents, so it is emptied before it is filled
        // again.
        current.clear();
        total = 0;
      }
      batches.push_back({record});
    } else if (total + count <= token_limit) {
      current.push_back(record);
      total += count;
    } else {
      // The open batch cannot be empty here: the record fits the limit by itself, so only tokens
      // already collected can push the sum over it.
      batches.push_back(std::move(current));
      current = {record};
      total = count;
    }
  }
  if (!current.empty()) batches.push_back(std::move(current));
  return batches;
}

// Joins the files of a group into the path-and-fence layout that the group instructions announce.
// A file that cannot be resolved, read or decoded is logged and skipped, so the text may cover
// fewer files than the group, or be empty.
std::string get_file_group_contents(const FileGroup& file_group) {
  std::string out;
  if (file_group.empty()) return out;
  const fs::path cwd = fs::current_path();
  // The resolver gets this root, while the plain working directory is used for the path shown in
  // messages.
  const fs::path real_cwd = detail::real_or_given(cwd);
  for (const auto& record : file_group) {
    fs::path absolute = (cwd / record.rel_path).lexically_normal();
    // A path ending in a slash has no filename after normalising, so "/p/src/" becomes "/p/src".
    // The second test leaves the bare root "/" alone.
    if (!absolute.has_filename() && absolute.has_relative_path())
      absolute = absolute.parent_path();  // no trailing "/", as an absolute path is written
    std::string contents;
    try {
      // Through the project's resolver and the regular-file opener: never out of the project,
      // never a FIFO or a device.
      const auto place = misc::resolve_confined(real_cwd, record.rel_path);
      contents = text::strip(
          text::decode_text_file(misc::read_regular_file(place.target, absolute.string())));
    } catch (const std::exception& e) {
      logging::error("Error reading file {} in get_file_group_contents: {}", absolute.string(),
                     e.what());
      // Nothing has been added to the text for this file yet, so skipping leaves no path without
      // contents.
      continue;
    }
    out += record.rel_path;
    out += "\n```\n";
    out += contents;
    out += "\n```\n\n";
  }
  return out;
}

// Gives the entries of the reply's "summaries" list. Errors from the call and a reply of the wrong
// shape are thrown, so an empty list means that the group was empty or the model listed nothing.
Async<std::vector<Json>> summarise_group(FileGroup file_group, Semaphore& semaphore) {
  if (file_group.empty()) co_return std::vector<Json>{};
  // Read before the permit is taken, on the pool so the loop stays free.
  std::string batch_text =
      co_await rt::to_thread([group = file_group] { return get_file_group_contents(group); });
  std::string prompt = detail::group_prompt(batch_text);
  // Declared outside the block, because the replies are read after the permit has been given back.
  std::vector<Json> replies;
  {
    auto held = co_await rt::SemaphoreHold::acquire(semaphore);
    const auto models = ai::llm::get_llm_models(enums::LlmPurpose::SUMMARIES);
    ai::model_call::ModelParams params;
    params.response_format = &reply_schemas::Summaries;
    replies = co_await detail::call_model(models, std::move(prompt), std::move(params));
  }
  const Json& first = ai::model_call::first_reply(replies);
  // The checks build on each other: looking up a key needs an object, and copying the elements out
  // needs a list.
  if (!first.is_object())
    throw rt::RuntimeError("'" + text::python_type_name(first) + "' object is not subscriptable");
  auto it = first.find("summaries");
  if (it == first.end()) throw rt::KeyError(text::repr("summaries"));
  if (!it->is_array())
    throw rt::RuntimeError("'summaries' is not a list: " + text::python_type_name(*it));
  // The elements are copied as the model gave them and in its order. Their own fields are not
  // checked here.
  co_return std::vector<Json>(it->begin(), it->end());
}

}  // namespace velkor::summarise_codebase
