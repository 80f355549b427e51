#include "platform/runtime/logging.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <typeinfo>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "platform/runtime/async.hpp"
#include "platform/runtime/errors.hpp"

namespace velkor::platform::runtime::logging {

namespace {

// The trace of the record being written on this thread; the formatter appends it after the
// expanded line, so the template never sees it.
thread_local const std::string* current_trace = nullptr;

std::string_view spdlog_level_name(spdlog::level::level_enum level) noexcept {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    default:
      return "CRITICAL";
  }
}

std::string demangled(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && name != nullptr) ? name : type.name();
  std::free(name);
  return out;
}

std::string kind_and_message(std::string kind, const char* message) {
  if (message == nullptr || *message == '\0') return kind;
  return kind + ": " + message;
}

// The template's pieces, parsed once when the destination is set up.
class TemplateFormatter final : public spdlog::formatter {
 public:
  enum class Part { LITERAL, ASCTIME, LEVELNAME, MESSAGE };
  struct Piece {
    Part part;
    std::string text;
  };

  TemplateFormatter(std::string_view fmt, std::string_view datefmt) : datefmt_(datefmt) {
    std::string literal;
    auto flush_literal = [&] {
      if (!literal.empty()) pieces_.push_back({Part::LITERAL, std::move(literal)});
      literal.clear();
    };
    for (std::size_t i = 0; i < fmt.size();) {
      if (fmt[i] != '%') {
        literal += fmt[i++];
        continue;
      }
      const std::string_view field = field_at(fmt, i);
      if (field == "%%") {
        literal += '%';
      } else if (field == "%(asctime)s" || field == "%(levelname)s" || field == "%(message)s") {
        flush_literal();
        pieces_.push_back({field == "%(asctime)s"     ? Part::ASCTIME
                           : field == "%(levelname)s" ? Part::LEVELNAME
                                                      : Part::MESSAGE,
                           {}});
      } else {
        throw ValueError("Unsupported log format field: " + std::string(field));
      }
      i += field.size();
    }
    flush_literal();
  }

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    for (const Piece& piece : pieces_) {
      switch (piece.part) {
        case Part::LITERAL:
          dest.append(piece.text.data(), piece.text.data() + piece.text.size());
          break;
        case Part::ASCTIME:
          append_time(msg, dest);
          break;
        case Part::LEVELNAME: {
          const std::string_view name = spdlog_level_name(msg.level);
          dest.append(name.data(), name.data() + name.size());
          break;
        }
        case Part::MESSAGE:
          dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
          break;
      }
    }
    if (current_trace != nullptr && !current_trace->empty()) {
      dest.push_back('\n');
      dest.append(current_trace->data(), current_trace->data() + current_trace->size());
    }
    dest.push_back('\n');
  }

  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<TemplateFormatter>(*this);
  }

 private:
  // One %-field as written: "%%", "%(name)<flags><conversion>", "%<char>" or a lone "%".
  static std::string_view field_at(std::string_view fmt, std::size_t i) {
    std::size_t end = i + 1;
    if (end < fmt.size() && fmt[end] == '(') {
      const std::size_t close = fmt.find(')', end);
      if (close == std::string_view::npos) return fmt.substr(i);
      end = close + 1;
      while (end < fmt.size() &&
             std::string_view("#0+- .123456789").find(fmt[end]) != std::string_view::npos)
        ++end;
      if (end < fmt.size()) ++end;  // the conversion character
    } else if (end < fmt.size()) {
      ++end;
    }
    return fmt.substr(i, end - i);
  }

  void append_time(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) const {
    const std::time_t t = spdlog::log_clock::to_time_t(msg.time);
    std::tm local{};
    ::localtime_r(&t, &local);  // thread-safe: records come from worker threads too
    std::vector<char> buf(64 + datefmt_.size() * 4);
    for (int attempt = 0; attempt < 4; ++attempt) {
      const std::size_t n = std::strftime(buf.data(), buf.size(), datefmt_.c_str(), &local);
      if (n > 0) {
        dest.append(buf.data(), buf.data() + n);
        return;
      }
      buf.resize(buf.size() * 8);  // 0 means "too small" or an empty result; retry a few times
    }
  }

  std::vector<Piece> pieces_;
  std::string datefmt_;
};

// Opens the file itself: spdlog's own file sink retries failed opens and words errors its way.
// Each record goes out in one write(2), so records stay whole and in order with nothing buffered.
class AppendFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit AppendFileSink(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666)) {
    if (fd_ < 0) throw FileError(errno, path);
  }
  explicit AppendFileSink(int fd) : fd_(fd) {}
  ~AppendFileSink() override { ::close(fd_); }
  AppendFileSink(const AppendFileSink&) = delete;
  AppendFileSink& operator=(const AppendFileSink&) = delete;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    const char* p = buf.data();
    std::size_t left = buf.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw spdlog::spdlog_ex("log write failed", errno);
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  void flush_() override {}

 private:
  int fd_;
};

}  // namespace

std::string_view level_name(Level level) noexcept {
  return spdlog_level_name(detail::to_spdlog(level));
}

spdlog::logger* detail::create_logger() {
  // Leaked on purpose (see instance()); the registry holds another reference.
  static auto* const holder =
      new std::shared_ptr<spdlog::logger>(std::make_shared<spdlog::logger>("velkor"));
  spdlog::logger& logger = **holder;
  logger.set_level(spdlog::level::off);
  // spdlog's default handler prints "[*** LOG ERROR ..." to stderr, under the full-screen UI.
  logger.set_error_handler([](const std::string&) {});
  // Replaces spdlog's own default logger, which writes to stdout.
  spdlog::set_default_logger(*holder);
  return holder->get();
}

namespace {
// spdlog's logger does not guard its sink list: records are written under a shared lock and the
// list changes under an exclusive one, so a sink is never released while a worker writes to it.
std::shared_mutex& sinks_mutex() {
  static auto* const m = new std::shared_mutex;  // leaked, like the logger, for late records
  return *m;
}
}  // namespace

void detail::write(Level level, std::string_view message, const std::exception_ptr& error) {
  std::string trace;
  if (error) trace = trace_lines(error);
  current_trace = &trace;
  std::shared_lock lock(sinks_mutex());
  instance().log(to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
  current_trace = nullptr;
}

std::string trace_lines(const std::exception_ptr& error) {
  std::string out;
  std::exception_ptr current = error;
  for (int depth = 0; current && depth < 32; ++depth) {  // a cause cycle must not loop for ever
    std::exception_ptr next;
    std::string line;
    try {
      std::rethrow_exception(current);
    } catch (const Cancelled&) {
      line = "Cancelled";
    } catch (const Error& e) {
      line = kind_and_message(e.kind(), e.what());
      next = e.cause();
    } catch (const std::exception& e) {
      line = kind_and_message(demangled(typeid(e)), e.what());
    } catch (...) {
      line = "unknown exception";
    }
    if (depth > 0) out += "\nCaused by: ";
    out += line;
    current = next;
  }
  return out;
}

void remove_sinks() {
  std::vector<std::shared_ptr<spdlog::sinks::sink>> released;
  {
    std::unique_lock lock(sinks_mutex());
    released.swap(detail::instance().sinks());
  }
}

void set_level(Level level) {
  detail::instance().set_level(detail::to_spdlog(level));
}

void set_off() {
  detail::instance().set_level(spdlog::level::off);
}

void add_null_sink() {
  add_sink(std::make_shared<spdlog::sinks::null_sink_mt>());
}

std::unique_ptr<spdlog::formatter> make_formatter(std::string_view fmt, std::string_view datefmt) {
  return std::make_unique<TemplateFormatter>(fmt, datefmt);
}

void add_file_sink(const std::string& path, Level level, std::string_view fmt,
                   std::string_view datefmt) {
  auto sink = std::make_shared<AppendFileSink>(path);
  sink->set_level(detail::to_spdlog(level));
  sink->set_formatter(make_formatter(fmt, datefmt));
  add_sink(std::move(sink));
}

void add_file_sink(int fd, Level level, std::string_view fmt, std::string_view datefmt) {
  std::shared_ptr<AppendFileSink> sink;
  try {
    sink = std::make_shared<AppendFileSink>(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  sink->set_level(detail::to_spdlog(level));
  sink->set_formatter(make_formatter(fmt, datefmt));
  add_sink(std::move(sink));
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  std::unique_lock lock(sinks_mutex());
  detail::instance().sinks().push_back(std::move(sink));
}

}  // namespace velkor::platform::runtime::logging
