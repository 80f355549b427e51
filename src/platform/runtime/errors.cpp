/*
 * Builds the message texts of operating-system errors, parses HTTP error bodies and turns a held
 * exception into text. A FileError's message is fixed at construction from the error number and
 * quoted paths, while its kind is worked out on request. The exception_ptr functions rethrow what
 * they hold to learn its type, and describe_chain repeats describe along the causes.
 */
#include <cerrno>
#include <cstring>

#include "platform/runtime/async.hpp"
#include "platform/runtime/errors.hpp"

namespace velkor::platform::runtime {

namespace {

// Python's repr() of a str path, enough for error texts: single quotes unless the text has one.
std::string quote_path(const std::string& p) {
  // Double quotes are chosen only when the path has a single quote and no double one: it's becomes
  // "it's", while a path with both stays in single quotes and has its single ones escaped.
  char q = (p.find('\'') != std::string::npos && p.find('"') == std::string::npos) ? '"' : '\'';
  std::string out(1, q);
  for (char c : p) {
    if (c == '\\' || c == q) out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  out += q;
  return out;
}

std::string file_message(int errnum, const std::string& path, const std::string* path2) {
  std::string m =
      "[Errno " + std::to_string(errnum) + "] " + errno_text(errnum) + ": " + quote_path(path);
  if (path2) m += " -> " + quote_path(*path2);
  return m;
}

}  // namespace

std::string errno_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may not be buf.
  return ::strerror_r(errnum, buf, sizeof buf);
}

// The base is initialised before path_, so the message reads path before it is moved from.
FileError::FileError(int errnum, std::string path)
    : Error(file_message(errnum, path, nullptr)), errnum_(errnum), path_(std::move(path)) {}

FileError::FileError(int errnum)
    : Error("[Errno " + std::to_string(errnum) + "] " + errno_text(errnum)), errnum_(errnum) {}

// The second path survives only in the message; path() gives the first.
FileError::FileError(int errnum, std::string path, std::string path2)
    : Error(file_message(errnum, path, &path2)), errnum_(errnum), path_(std::move(path)) {}

const char* FileError::kind() const noexcept {
  switch (errnum_) {
    case ENOENT:
      return "FileNotFoundError";
    case EEXIST:
      return "FileExistsError";
    case EACCES:
    case EPERM:
      return "PermissionError";
    case EISDIR:
      return "IsADirectoryError";
    case ENOTDIR:
      return "NotADirectoryError";
    default:
      return "OSError";
  }
}

HttpStatusError::HttpStatusError(std::string message, int status, std::string reason,
                                 Headers headers, std::string body, std::string text)
    : Error(std::move(message)),
      status_(status),
      reason_(std::move(reason)),
      headers_(std::move(headers)),
      body_(std::move(body)),
      text_(std::move(text)) {}

std::optional<nlohmann::ordered_json> HttpStatusError::body_json() const {
  // With exceptions off, a parse failure comes back as a discarded value. Each call parses again.
  auto j = nlohmann::ordered_json::parse(body_, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::string error_text(const std::exception& error) {
  return error.what();
}

std::string error_text(const std::exception_ptr& error) {
  // Rethrowing a null exception_ptr is undefined, so null must be answered first.
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const Cancelled& c) {
    return c.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string describe(const std::exception_ptr& error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const Cancelled& c) {
    // Needs its own handler, as Cancelled is not a std::exception and would end up as unknown.
    return "CancelledError";
  } catch (const Error& e) {
    // Error must be caught before std::exception, its base, or the kind would be lost.
    std::string m = e.what();
    return m.empty() ? std::string(e.kind()) : std::string(e.kind()) + ": " + m;
  } catch (const std::exception& e) {
    return std::string("Exception: ") + e.what();
  } catch (...) {
    return "Exception: unknown error";
  }
}

std::string describe_chain(const std::exception_ptr& error) {
  std::vector<std::string> lines;
  std::exception_ptr cur = error;
  // The cap also ends a chain of causes that loops back on itself.
  for (int depth = 0; cur && depth < 32; ++depth) {
    lines.push_back(describe(cur));
    std::exception_ptr next;
    try {
      std::rethrow_exception(cur);
    } catch (const Error& e) {
      next = e.cause();
    } catch (...) {
    }
    cur = next;
  }
  std::string out;
  // Lines were gathered outermost first, so B caused by A is held as B, A and printed as A, the
  // separator, B.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!out.empty())
      out += "\n\nThe above exception was the direct cause of the following exception:\n\n";
    out += *it;
  }
  return out;
}

}  // namespace velkor::platform::runtime
