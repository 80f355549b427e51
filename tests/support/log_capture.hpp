#pragma once
// Captures the records of the process-wide logger for the scope of a test, as lines
// "[LEVEL] message" (trace lines follow their record). Restores a silent logger after.

#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "platform/runtime/logging.hpp"

namespace velkor::testing {

class LogCapture {
 public:
  explicit LogCapture(
      platform::runtime::logging::Level level = platform::runtime::logging::Level::DEBUG)
      : sink_(std::make_shared<Sink>()) {
    namespace logging = platform::runtime::logging;
    logging::remove_sinks();
    sink_->set_formatter(logging::make_formatter("[%(levelname)s] %(message)s", "%H:%M:%S"));
    logging::add_sink(sink_);
    logging::set_level(level);
  }
  ~LogCapture() {
    platform::runtime::logging::remove_sinks();
    platform::runtime::logging::set_off();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything captured so far, each record ending in "\n".
  std::string text() const {
    std::lock_guard lock(sink_->text_mutex);
    return sink_->text;
  }

 private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex text_mutex;
    std::string text;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t buf;
      formatter_->format(msg, buf);
      std::lock_guard lock(text_mutex);
      text.append(buf.data(), buf.size());
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace velkor::testing
