// A file's job: the file read once (or taken as unchanged by its stat data, unopened), then its
// content type and token count, with the content memo saving the work for a content it knows.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/misc/confined_files.hpp"
#include "platform/misc/misc.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/text/text.hpp"
#include "velkor/ai/llm.hpp"
#include "velkor/codebase/scan_parts.hpp"
#include "velkor/utils/codebase_tree.hpp"

namespace velkor::scan_codebase::scan_parts {

namespace logging = platform::runtime::logging;
namespace misc = platform::misc;
namespace rt = platform::runtime;
namespace text = platform::text;

namespace {

constexpr std::string_view LINK_OUT = "its link leads outside the project";

void warn_unreadable(const std::string& path, std::string_view error) {
  logging::warning("Error accessing {} for MIME type detection: {}. Falling back to 'text/plain'.",
                   path, error);
  logging::debug("Getting token count for {}", path);
  logging::warning("Could not count tokens for {}: {}. Setting tokens to 0.", path, error);
}

// The type from the content answer (already known) or the name (the last component of `path`),
// else "text/plain". Text content takes the name's type when that is a text type, so a `.py`
// file is "text/x-python" and a script without a suffix "text/plain". `shown` gives the path as
// the log line shows it, made only when the line is written.
template <class Shown>
std::string type_from(const misc::ContentType& content, std::string_view path, const Shown& shown) {
  using Kind = misc::ContentType::Kind;
  if (content.kind == Kind::TYPED) return content.mime;
  const std::size_t slash = path.rfind('/');
  auto guess = misc::mime_from_name(path.substr(slash == std::string::npos ? 0 : slash + 1));
  if (content.kind == Kind::TEXT)
    return guess && utils::is_text_mime(*guess) ? *guess : std::string(TEXT_PLAIN);
  if (guess) return *guess;
  logging::info("MIME type for {} could not be determined. Falling back to 'text/plain'.", shown());
  return std::string(TEXT_PLAIN);
}

}  // namespace

std::string content_type(std::string_view bytes, const std::string& path,
                         misc::ContentType& content, bool& sound) {
  try {
    content = misc::content_type(bytes);
    return type_from(content, path, [&]() -> const std::string& { return path; });
  } catch (const std::exception& e) {
    logging::error("Unexpected error getting MIME type for {}: {}. Falling back to 'text/plain'.",
                   path, e.what());
    content = {};
    sound = false;
    return std::string(TEXT_PLAIN);
  }
}

namespace {

// Reads the file, or only the leading bytes that the type detection looks at when it is larger
// than `limit`; true when it was read whole. `st` is the open file's status before the read.
bool read_for_job(const FileJob& job, const JobPlace& place, const std::string& shown,
                  std::string& bytes, struct stat& st) {
  Timer t{read_ns};
  misc::ReadableFile file(place.fd, job.rel.c_str(), shown);
  if (::fstat(file.fd(), &st) != 0) throw rt::FileError(errno, shown);
  const bool whole = file.size() <= place.limit;
  file.read_some(bytes, whole ? SIZE_MAX : misc::MIME_SNIFF_BYTES);
  return whole;
}

// The outcome of content whose facts are known, as a fresh detection and count would give it;
// `path` ends in the file's name.
template <class Shown>
void take_facts(FileOutcome& out, const Digest& digest, ContentFacts&& facts, std::string_view path,
                const Shown& shown) {
  out.mime = type_from(facts.content, path, shown);
  if (logging::enabled(logging::Level::DEBUG))
    logging::debug("Getting token count for {}", shown());
  out.tokens = facts.tokens;
  out.learned = Learned{digest, std::move(facts)};
}

// The file's outcome without opening it, when its stat data (links followed, as the open
// follows them) is what the last scan kept for its inode and the memo still knows its content;
// false when it must be read. `folder` is the file's folder opened, or -1: the stat then looks the
// file up by its path from the start.
template <class Shown>
bool take_unchanged(const FileJob& job, const JobPlace& place, int folder, const Shown& shown,
                    FileOutcome& out) {
  if (place.known.slots.empty()) return false;
  struct stat st{};
  const bool in_folder = folder >= 0;
  if (::fstatat(in_folder ? folder : place.fd, job.rel.c_str() + (in_folder ? job.name_at : 0), &st,
                0) != 0 ||
      !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > place.limit)
    return false;
  const auto now = stat_entry(st, {});
  if (!now) return false;
  const StatEntry* known = find_stat(place.known, *now);
  if (known == nullptr || !same_stat(*known, *now)) return false;
  ++unchanged;
  take_facts(out, known->digest,
             ContentFacts{{static_cast<misc::ContentType::Kind>(known->kind),
                           place.known.mimes[known->mime]},
                          known->tokens},
             job.rel, shown);
  out.stat = *known;
  return true;
}

// The stat data of a whole read, kept when nothing could have changed the file unseen: its
// times lie outside the racy window and the size read is its size.
std::optional<StatEntry> kept_stat(const struct stat& st, std::size_t read, const Digest& digest,
                                   std::int64_t trusted_before) {
  auto entry = stat_entry(st, digest);
  if (!entry || static_cast<std::uint64_t>(entry->size) != read ||
      entry->mtime_ns >= trusted_before || entry->ctime_ns >= trusted_before)
    return std::nullopt;
  return entry;
}

}  // namespace

void run_job(const FileJob& job, FileOutcome& out, const JobPlace& place, int folder) {
  // The path as shown, made on first use: a file taken as unchanged may log nothing.
  std::string shown_text;
  const auto shown_now = [&]() -> const std::string& {
    if (shown_text.empty()) shown_text = utils::join_rel(place.full, job.rel);
    return shown_text;
  };
  if (job.refused) {
    warn_unreadable(shown_now(), LINK_OUT);
    out.mime = std::string(TEXT_PLAIN);
    return;
  }
  if (take_unchanged(job, place, folder, shown_now, out)) return;
  const std::string& shown = shown_now();
  std::string bytes;
  bool whole = false;
  struct stat st{};
  try {
    whole = read_for_job(job, place, shown, bytes, st);
  } catch (const std::exception& e) {
    warn_unreadable(shown, e.what());
    out.mime = std::string(TEXT_PLAIN);
    return;
  }
  if (!whole) {
    // Too large to read and count: its type from its first bytes, 0 tokens, and no memo entry
    // (the digest would be of those bytes only).
    misc::ContentType content;
    bool sound = true;
    out.mime = content_type(bytes, shown, content, sound);
    logging::debug("Getting token count for {}", shown);
    logging::warning("Could not count tokens for {}: larger than {}. Setting tokens to 0.", shown,
                     text::byte_size_text(place.limit));
    out.tokens = 0;
    return;
  }
  Digest digest;
  std::optional<ContentFacts> known;
  {
    Timer t{hash_ns};
    const auto whole = misc::sha256(bytes);
    std::copy_n(whole.begin(), digest.size(), digest.begin());
    known = memo_find(place.known, digest);
  }
  if (known) {
    ++hits;
    take_facts(out, digest, std::move(*known), shown,
               [&]() -> const std::string& { return shown; });
    out.stat = kept_stat(st, bytes.size(), digest, place.trusted_before);
    return;
  }
  ContentFacts facts;
  bool facts_sound = true;
  {
    Timer t{type_ns};
    out.mime = content_type(bytes, shown, facts.content, facts_sound);
  }
  logging::debug("Getting token count for {}", shown);
  try {
    Timer t{token_ns};
    facts.tokens = ai::llm::count_file_bytes_tokens(bytes);
    out.tokens = facts.tokens;
  } catch (const std::exception& e) {
    logging::warning("Could not count tokens for {}: {}. Setting tokens to 0.", shown, e.what());
    out.tokens = 0;
    facts_sound = false;
  }
  if (!facts_sound) return;
  out.learned = Learned{digest, std::move(facts)};
  out.stat = kept_stat(st, bytes.size(), digest, place.trusted_before);
}

}  // namespace velkor::scan_codebase::scan_parts
