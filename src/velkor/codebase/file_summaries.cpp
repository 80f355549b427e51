// Single-file and chunked summaries: one structured request per file, or, beyond
// MAX_FILE_TOKENS, one free-text request per overlapping token window and a combining request.

#include <cerrno>
#include <cmath>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/misc/confined_files.hpp"
#include "platform/misc/misc.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/text/text.hpp"
#include "platform/tokens/tokens.hpp"
#include "velkor/codebase/summarise_codebase.hpp"
#include "velkor/core/enums.hpp"
#include "velkor/core/reply_schemas.hpp"

namespace velkor::summarise_codebase {

namespace fs = std::filesystem;
namespace logging = platform::runtime::logging;
namespace misc = platform::misc;
namespace rt = platform::runtime;
namespace text = platform::text;
namespace tokens = platform::tokens;

namespace {

// The prompt texts, exactly as the models were tuned on them (trailing blanks included).
constexpr std::string_view FILE_INSTRUCTIONS =
    "\n"
    "The contents of a file from a codebase are provided below. Use the\n"
    "instructions below to provide a summary of the file:\n"
    "\n"
    "  - Provide a complete but succint summary of the overall purpose of the \n"
    "    file; the summary should not exceed 250 words.\n"
    "\n"
    "  - The summary should describe what the code does; DO NOT include code.\n"
    "\n"
    "  - Also provide a short summary of the file; this should not exceed 150\n"
    "    characters in length.\n"
    "\n"
    "  - If there are function/class definitions within the file, provide a short \n"
    "    description of the purpose of each function/class. Class method definitions\n"
    "    should also get their own brief descriptions.\n"
    "\n"
    "  - Include details of all dependencies (imports, requires etc.) of other \n"
    "    files within the codebase.\n"
    "\n"
    "  - If the file is a standard project configuration or data file, \n"
    "    e.g. package.json, .bazelrc, etc. then just use a single line to state \n"
    "    its purpose.\n"
    "\n"
    "  - If the file is a non-standard data or configuration file or something else,\n"
    "    try and describe its contents as concisely as possible. Do not exceed 250 \n"
    "    words to describe the file.\n"
    "\n"
    "The output should be a valid JSON object that conforms to the schema below;\n"
    "return only raw JSON without any markdown formatting or code blocks:\n"
    "\n"
    "```json\n";

// Ends in an open bracket that COMBINE_INSTRUCTIONS closes: for src/a.cpp the two join as "large
// file (src/a.cpp). Combine the following". Edit either text only together with the other.
constexpr std::string_view COMBINE_HEAD =
    "\n"
    "The following are summaries of sequential overlapping chunks of a\n"
    "large file (";

// Its last line opens a json fence. combining_prompt puts the schema right after it, and
// CHUNK_BANNER closes the fence before the summaries begin.
constexpr std::string_view COMBINE_INSTRUCTIONS =
    "). Combine the following summaries into one concise\n"
    "final summary that adheres to the following instructions:\n"
    "\n"
    "  - Provide a summary of the overall purpose of the file.\n"
    "\n"
    "  - The summary should describe what the code does; DO NOT include code.\n"
    "\n"
    "  - If there are function/class definitions within the file, provide a short \n"
    "    description of the purpose of each function/class. Class method definitions\n"
    "    should also get their own brief descriptions.\n"
    "\n"
    "  - Include details of all dependencies (imports, requires etc.) of other \n"
    "    files within the codebase.\n"
    "\n"
    "  - If the file is a standard project configuration or data file, \n"
    "    e.json, .bazelrc, etc. then just use a single line to state \n"
    "    its purpose.\n"
    "\n"
    "  - If the file is a non-standard data or configuration file or something else,\n"
    "    try and describe its contents as concisely as possible. Do not exceed 300 \n"
    "    words to describe such files.\n"
    "\n"
    "The output should be a valid JSON object that conforms to the schema below;\n"
    "return only raw JSON without any markdown formatting or code blocks:\n"
    "\n"
    "```json\n";

// The leading full stop ends the sentence window_prompt starts with the chunk number and path. The
// fence opened on the last line is closed by window_prompt after the window's text.
constexpr std::string_view WINDOW_INSTRUCTIONS =
    ".\n"
    "If the file chunk contains code, use the instructions below to provide\n"
    "a summary of the chunk:\n"
    "\n"
    "  - Provide a description of the overall purpose of the code.\n"
    "\n"
    "  - The summary should describe what the code does; DO NOT include code.\n"
    "  \n"
    "  - If there are function/class definitions within the file chunk,\n"
    "    provide a short description of the purpose of each function/class.\n"
    "    Class method definitions should also get their own brief\n"
    "    descriptions.\n"
    "\n"
    "  - Include details of all dependencies (imports, requires etc.) of other \n"
    "    files within the file chunk.\n"
    "\n"
    "  - If the file chunk is of a standard project configuration or data file, \n"
    "    e.g. package.json, .bazelrc, etc. then just use a single line to state \n"
    "    its purpose.\n"
    "\n"
    "  - If the file chunk is from a non-standard data or configuration file\n"
    "    or something else, describe its contents as concisely as possible.\n"
    "    Do not exceed 300 words to describe such files.\n"
    "\n"
    "File Chunk Contents:\n"
    "```\n";

// Closes the fence left open at the end of FILE_INSTRUCTIONS, then labels the path that
// file_prompt appends next.
constexpr std::string_view SCHEMA_CLOSE = "\n```\n\nFilepath: ";
constexpr std::string_view CHUNK_BANNER =
    "\n```\n\n===============\nCHUNK SUMMARIES\n===============\n\n";

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid and both the single-file and the combining prompt show the same schema text.
const std::string& file_schema_text() {
  static const std::string schema =
      text::dumps(reply_schemas::FileSummaryModel.json_schema(), {.indent = 2});
  return schema;
}

// The same model whose schema is printed in the prompt is set as the reply format, so the two
// agree. The format is a pointer to the shared definition, not a copy. Window requests pass empty
// parameters instead, which leaves their replies as free text.
ai::model_call::ModelParams file_summary_params() {
  ai::model_call::ModelParams params;
  params.response_format = &reply_schemas::FileSummaryModel;
  return params;
}

// The first reply as a record naming `filepath`.
Json named_record(const std::vector<Json>& replies, const std::string& filepath) {
  // A copy, so the replies the caller holds are not changed.
  Json record = ai::model_call::first_reply(replies);
  // Checked before the path is set, because a JSON array or string cannot be indexed by key. The
  // error goes to the caller of the summary.
  if (!record.is_object())
    throw rt::RuntimeError("'" + text::python_type_name(record) +
                           "' object does not support item assignment");
  // Set last and without a test, so a path the model put in its reply is replaced by the one that
  // was asked for.
  record["filepath"] = filepath;
  return record;
}

// One structured request under one permit.
Async<std::vector<Json>> ask_with_permit(Semaphore& semaphore, std::string prompt,
                                         ai::model_call::ModelParams params) {
  // The permit is held until the model call has returned, so the semaphore bounds the requests in
  // flight. A caller must not hold a permit of the same semaphore while awaiting this: with a
  // single permit it would wait for itself.
  auto held = co_await rt::SemaphoreHold::acquire(semaphore);
  const auto models = ai::llm::get_llm_models(enums::LlmPurpose::SUMMARIES);
  co_return co_await detail::call_model(models, std::move(prompt), std::move(params));
}

// What one window request gave: its replies, its error, or its cancellation.
struct WindowOutcome {
  // Exactly one of the two fields is set after a reply or an error, and neither after a
  // cancellation. get_chunk_summaries tells the three cases apart by this.
  std::optional<std::vector<Json>> replies;
  std::exception_ptr error;
};

// Turns every way a request can end into a value, so that one failing window does not make the
// gather throw and lose the summaries of the others. The semaphore is taken by reference and must
// outlive the coroutine.
Async<WindowOutcome> window_request(Semaphore& semaphore, std::string prompt) {
  WindowOutcome out;
  try {
    out.replies = co_await ask_with_permit(semaphore, std::move(prompt), {});
  } catch (const rt::Cancelled&) {
    // Left as neither replies nor error: the "unexpected response" line.
  } catch (...) {
    // The exception is kept whole and put into words only when the outcomes are logged, where the
    // chunk number is known.
    out.error = std::current_exception();
  }
  co_return out;
}

}  // namespace

namespace detail {

// Order matters here: the instructions leave a fence open, the schema fills it, SCHEMA_CLOSE ends
// it and introduces the path, and the contents follow in a fence of their own.
std::string file_prompt(std::string_view rel_path, std::string_view contents) {
  std::string prompt(FILE_INSTRUCTIONS);
  prompt += file_schema_text();
  prompt += SCHEMA_CLOSE;
  prompt += rel_path;
  prompt += "\n\n```\n";
  prompt += contents;
  prompt += "\n```\n";
  return prompt;
}

// Takes summaries that are already joined. The path goes inside the brackets of the opening
// sentence, the schema into the json fence, and the summaries below the banner.
std::string combining_prompt(std::string_view filepath, std::string_view aggregated) {
  std::string prompt(COMBINE_HEAD);
  prompt += filepath;
  prompt += COMBINE_INSTRUCTIONS;
  prompt += file_schema_text();
  prompt += CHUNK_BANNER;
  prompt += aggregated;
  prompt += "\n\n";
  return prompt;
}

// The number counts from 1, so the first of three windows reads "chunk 1 of 3". No schema is
// included, as the reply is read as plain text.
std::string window_prompt(std::int64_t number, std::int64_t count, std::string_view filepath,
                          std::string_view window_text) {
  std::string prompt = "\nThe following is chunk " + std::to_string(number) + " of " +
                       std::to_string(count) + " from the file: ";
  prompt += filepath;
  prompt += WINDOW_INSTRUCTIONS;
  prompt += window_text;
  prompt += "\n```\n";
  return prompt;
}

// Gives half-open [start, end) token ranges that cover the whole text, neighbours sharing about a
// tenth of a chunk so that code cut at one border appears with some context in the next window.
// With total 250 and chunk size 100, the overlap is 10 and the step 90, giving 0-100, 90-190 and
// 180-250.
std::vector<std::pair<std::int64_t, std::int64_t>> windows(std::int64_t total,
                                                           std::int64_t chunk_size) {
  // Rounded down, so a chunk size below 10 gives no overlap and the step equals the chunk size.
  const auto overlap = static_cast<std::int64_t>(static_cast<double>(chunk_size) * 0.1);
  const std::int64_t step = chunk_size - overlap;
  // Must come before the division below: a chunk size of 0 gives a step of 0.
  if (step <= 0) throw rt::ValueError("The chunk size must be positive.");
  std::int64_t count = 1;
  // Rounds up the steps needed after the first window. For 250 and 100 that is (150 + 89) / 90 =
  // 2, plus 1 makes 3. A total of 190 gives 2, with the last window ending exactly at 190 and no
  // extra one holding only overlap.
  if (total > chunk_size) count = (total - chunk_size + step - 1) / step + 1;
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  out.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int64_t start = i * step;
    // Only the end is clipped, so the last window may be shorter than the rest. An empty text
    // still yields one window, 0-0.
    out.emplace_back(start, std::min(start + chunk_size, total));
  }
  return out;
}

}  // namespace detail

// Gives the summaries that could be obtained, in window order. A failed window is logged and left
// out, so the result can be shorter than the number of windows, or empty. Errors from encoding or
// from a bad chunk size are not caught and reach the caller.
Async<std::vector<std::string>> get_chunk_summaries(std::string filepath, std::string contents,
                                                    std::int64_t chunk_size, Semaphore& semaphore) {
  // Encoding and decoding run on the pool; the unchanged text is encoded, so special-token text
  // fails here, before any request.
  auto prompts = co_await rt::to_thread([filepath, contents = std::move(contents), chunk_size] {
    const auto& encoding = tokens::encoding_for_model(FILE_TOKEN_MODEL);
    const auto all_tokens = encoding.encode(contents);
    const auto spans = detail::windows(static_cast<std::int64_t>(all_tokens.size()), chunk_size);
    std::vector<std::string> out;
    out.reserve(spans.size());
    const auto count = static_cast<std::int64_t>(spans.size());
    for (std::size_t i = 0; i < spans.size(); ++i) {
      // A view into all_tokens, not a copy. It is decoded before the lambda returns, while the
      // tokens are still alive.
      const std::span<const tokens::Rank> window(
          all_tokens.data() + spans[i].first,
          static_cast<std::size_t>(spans[i].second - spans[i].first));
      out.push_back(detail::window_prompt(static_cast<std::int64_t>(i) + 1, count, filepath,
                                          encoding.decode(window)));
    }
    return out;
  });
  const auto num_chunks = prompts.size();
  std::vector<Async<WindowOutcome>> requests;
  requests.reserve(num_chunks);
  // The requests are created together, and each takes its own permit inside ask_with_permit, so
  // the semaphore and not the number of windows limits how many run at once.
  for (auto& prompt : prompts) requests.push_back(window_request(semaphore, std::move(prompt)));

  std::vector<std::string> chunk_summaries;
  std::vector<WindowOutcome> outcomes;
  try {
    outcomes = co_await rt::gather(std::move(requests));
  } catch (const rt::Cancelled&) {
    // Passed on ahead of the general handler, so that cancelling the whole run is not reported as
    // a failed summary.
    throw;
  } catch (const std::exception& e) {
    logging::error("Error during concurrent chunk summarization for {}: {}", filepath, e.what());
    // The list is still empty here, which summarise_in_chunks takes as nothing to combine.
    co_return chunk_summaries;
  }
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    // Relies on the gather giving outcomes in the order of the requests, so that index 0 is the
    // window announced to the model as chunk 1.
    const std::size_t n = i + 1;
    const auto& outcome = outcomes[i];
    if (outcome.error) {
      logging::error("Failed to get summary for chunk {}/{} of file {}: {}", n, num_chunks,
                     filepath, rt::error_text(outcome.error));
    } else if (outcome.replies && !outcome.replies->empty()) {
      // Only the first reply counts. Text is used as it is, and any other JSON value is turned
      // into text so that it can still be joined with the rest.
      const Json& first = outcome.replies->front();
      chunk_summaries.push_back(first.is_string() ? first.get<std::string>() : text::py_str(first));
    } else {
      // Logs "[]" when the call returned an empty list and nothing when the request was cancelled,
      // which tells the two cases apart in the log.
      logging::warning("Unexpected response structure for chunk {}/{} of file {}: {}", n,
                       num_chunks, filepath, outcome.replies ? "[]" : "");
    }
  }
  co_return chunk_summaries;
}

// Runs the window requests first and then one combining request, holding no permit between the
// two. Gives one record, or an empty list when no window gave a summary. An error in the combining
// request is not caught here.
Async<std::vector<Json>> summarise_in_chunks(std::string filepath, std::string contents,
                                             std::int64_t chunk_size, Semaphore& semaphore) {
  const auto chunk_summaries =
      co_await get_chunk_summaries(filepath, std::move(contents), chunk_size, semaphore);
  if (chunk_summaries.empty()) {
    logging::warning("No chunk summaries generated for large file: {}", filepath);
    co_return std::vector<Json>{};
  }
  std::string aggregated;
  for (std::size_t i = 0; i < chunk_summaries.size(); ++i) {
    // The separator goes between summaries only: two of them, A and B, become A, a line with ---,
    // then B.
    if (i > 0) aggregated += "\n---\n";
    aggregated += chunk_summaries[i];
  }
  auto replies = co_await ask_with_permit(semaphore, detail::combining_prompt(filepath, aggregated),
                                          file_summary_params());
  co_return std::vector<Json>{named_record(replies, filepath)};
}

// Gives one record naming rel_path, or an empty list when the file does not exist or no chunk
// could be summarised. Other read errors and model errors are thrown to the caller, so an empty
// list does not stand for every failure.
Async<std::vector<Json>> summarise_file(std::string rel_path, Semaphore& semaphore) {
  // Carries the results from the pool back to the coroutine. A missing file travels as a flag, so
  // the logging is done after the wait.
  struct Read {
    bool missing = false;
    std::string abs_path;
    std::string contents;
    std::int64_t total_tokens = 0;
  };
  // The read and the count run on the pool, through the project's resolver and the regular-file
  // opener.
  Read read = co_await rt::to_thread([rel_path] {
    Read out;
    // Outside the try, so a path the resolver refuses is thrown to the caller and not taken for a
    // missing file.
    const auto place = misc::resolve_confined(detail::real_or_given(fs::current_path()), rel_path);
    out.abs_path = place.target.string();
    try {
      out.contents = text::decode_text_file(misc::read_regular_file(place.target, out.abs_path));
    } catch (const rt::FileError& e) {
      // Only "no such file" becomes the missing flag. A refused permission, for example, is thrown
      // on unchanged.
      if (e.errnum() != ENOENT) throw;
      out.missing = true;
      return out;
    }
    // Counted for the same model name that get_chunk_summaries encodes with, so the size test and
    // the cutting into windows use the same measure.
    out.total_tokens = ai::llm::count_tokens(out.contents, FILE_TOKEN_MODEL);
    return out;
  });
  if (read.missing) {
    logging::error("File not found during summarization: {}", read.abs_path);
    co_return std::vector<Json>{};
  }
  // A file of exactly MAX_FILE_TOKENS still goes out in one request. The limit is also the window
  // size, and it covers the file text alone: the instructions and the schema come on top.
  if (read.total_tokens > MAX_FILE_TOKENS)
    co_return co_await summarise_in_chunks(rel_path, std::move(read.contents), MAX_FILE_TOKENS,
                                           semaphore);
  auto replies = co_await ask_with_permit(semaphore, detail::file_prompt(rel_path, read.contents),
                                          file_summary_params());
  co_return std::vector<Json>{named_record(replies, rel_path)};
}

}  // namespace velkor::summarise_codebase
