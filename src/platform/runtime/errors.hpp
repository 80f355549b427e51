#pragma once
// Error kinds shared by every module. Each derives from std::exception through Error, so
// `catch (const std::exception&)` means "ordinary errors"; cancellation (Cancelled, in async.hpp)
// deliberately does not.

#include <concepts>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkor::platform::runtime {

class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  // The Python-style class name ("ValueError", ...), used in log lines and tracebacks.
  virtual const char* kind() const noexcept { return "Error"; }
  // The error that caused this one ("raise ... from cause"); null when there is none.
  const std::exception_ptr& cause() const noexcept { return cause_; }
  // Returns nothing, so `throw e.set_cause(c)` cannot throw a sliced Error: use with_cause.
  void set_cause(std::exception_ptr cause) { cause_ = std::move(cause); }

 private:
  std::string message_;
  std::exception_ptr cause_;
};

#define VELKOR_ERROR_KIND(Name)                  \
  class Name : public Error {                    \
   public:                                       \
    using Error::Error;                          \
    const char* kind() const noexcept override { \
      return #Name;                              \
    }                                            \
  }

VELKOR_ERROR_KIND(ValueError);
VELKOR_ERROR_KIND(KeyError);
VELKOR_ERROR_KIND(RuntimeError);
VELKOR_ERROR_KIND(TimeoutError);
#undef VELKOR_ERROR_KIND

// An operating-system error on a file; formats like Python's OSError:
// "[Errno 2] No such file or directory: 'x'".
class FileError : public Error {
 public:
  FileError(int errnum, std::string path);
  // An error of no file (a socket): "[Errno 98] Address already in use".
  explicit FileError(int errnum);
  FileError(int errnum, std::string path, std::string path2);  // rename/copy: "'a' -> 'b'"
  const char* kind() const noexcept override;
  int errnum() const noexcept { return errnum_; }
  const std::string& path() const noexcept { return path_; }

 private:
  int errnum_;
  std::string path_;
};

// A reply outside 200-299. The HTTP layer fills in the decoded text; body_json() parses on demand.
class HttpStatusError : public Error {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  HttpStatusError(std::string message, int status, std::string reason, Headers headers,
                  std::string body, std::string text);
  const char* kind() const noexcept override { return "HTTPStatusError"; }
  int status() const noexcept { return status_; }
  const std::string& reason() const noexcept { return reason_; }
  const Headers& headers() const noexcept { return headers_; }
  const std::string& body() const noexcept { return body_; }
  // The body decoded as text (invalid UTF-8 replaced).
  const std::string& text() const noexcept { return text_; }
  // The body as JSON, or nullopt when it does not parse.
  std::optional<nlohmann::ordered_json> body_json() const;

 private:
  int status_;
  std::string reason_;
  Headers headers_;
  std::string body_;
  std::string text_;
};

// A request that got no usable reply: connection, name resolution, TLS, time-out, protocol.
class RequestError : public Error {
 public:
  enum class Kind { CONNECT, RESOLVE, TLS, TIMEOUT, PROTOCOL, TOO_LARGE, OTHER };
  RequestError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  const char* kind() const noexcept override { return "RequestError"; }
  Kind request_kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// The error with `cause` attached, of its own kind: `throw with_cause(RuntimeError("x"), e);`.
template <typename E>
  requires std::derived_from<std::decay_t<E>, Error>
std::decay_t<E> with_cause(E&& error, std::exception_ptr cause) {
  std::decay_t<E> out(std::forward<E>(error));
  out.set_cause(std::move(cause));
  return out;
}

// The strerror text Python shows for errno (e.g. "No such file or directory").
std::string errno_text(int errnum);

// The message of an error for a log line or the screen: what() for an ordinary error, "cancelled"
// for Cancelled, "unknown error" for anything else, "" for no error.
std::string error_text(const std::exception& error);
std::string error_text(const std::exception_ptr& error);

// "Kind: message" for one exception, any type (std::exception, Error, Cancelled, unknown).
std::string describe(const std::exception_ptr& error);
// The exception and its cause chain, one "Kind: message" per line, innermost cause first
// (as a Python traceback shows "The above exception was the direct cause of ...").
std::string describe_chain(const std::exception_ptr& error);

}  // namespace velkor::platform::runtime
