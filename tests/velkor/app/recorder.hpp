#pragma once
// Stands in for every command's function of the dispatch table: each call is recorded with its
// argument, its kind and the input box's text at that moment, and nothing else runs.

#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "velkor/app/command_input.hpp"

namespace velkor::env {
class App;
}  // namespace velkor::env

namespace velkor::testing {

struct DispatchCall {
  std::string command;
  command_input::CommandArg arg;
  command_input::Kind kind;
  std::string box_text;  // the input box's text when the function ran ("" without a box)
};

// Every command's function replaced by a recorder for the lifetime of this object.
class DispatchRecorder {
 public:
  explicit DispatchRecorder(const command_input::CommandInput* box = nullptr) : box_(box) {
    namespace ci = command_input;
    for (const auto& row : ci::dispatch_table()) {
      std::string command(row.command);
      ci::Handler handler;
      if (row.kind == ci::Kind::AT_ONCE) {
        handler = ci::AtOnceHandler([this, command](env::App&, ci::CommandArg arg) {
          calls.push_back({command, std::move(arg), ci::Kind::AT_ONCE, box_text()});
        });
      } else {
        handler = ci::BackgroundHandler([this, command](env::App&, ci::CommandArg arg) {
          return record(this, command, std::move(arg));
        });
      }
      saved_.emplace_back(command, ci::detail::replace_handler(command, std::move(handler)));
    }
  }
  ~DispatchRecorder() {
    for (auto& [command, handler] : saved_)
      command_input::detail::replace_handler(command, std::move(handler));
  }
  DispatchRecorder(const DispatchRecorder&) = delete;
  DispatchRecorder& operator=(const DispatchRecorder&) = delete;

  std::vector<DispatchCall> calls;

 private:
  std::string box_text() const { return box_ ? box_->text() : std::string(); }
  static platform::runtime::Async<void> record(DispatchRecorder* self, std::string command,
                                               command_input::CommandArg arg) {
    self->calls.push_back(
        {command, std::move(arg), command_input::Kind::BACKGROUND, self->box_text()});
    co_return;
  }

  const command_input::CommandInput* box_;
  std::vector<std::pair<std::string, command_input::Handler>> saved_;
};

}  // namespace velkor::testing
