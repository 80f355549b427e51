#include "velkor/command_handlers/cmd_chat.hpp"

#include <utility>

#include "velkor/chat/chat_session.hpp"

namespace velkor::command_handlers::cmd_chat {

namespace detail {
ChatEntry& chat_entry() {
  static ChatEntry entry = [](env::App& app) { return chat_session::chat_session(app); };
  return entry;
}
}  // namespace detail

// The chat sets and restores the input mode itself and contains its own errors.
platform::runtime::Async<void> cmd_chat(env::App& app) {
  co_await detail::chat_entry()(app);
}

}  // namespace velkor::command_handlers::cmd_chat
