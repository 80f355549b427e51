#pragma once
// /chat: runs the chat mode until it ends.

#include <functional>

#include "platform/runtime/runtime.hpp"

namespace velkor::command_handlers::cmd_chat {

platform::runtime::Async<void> cmd_chat();

namespace detail {
using ChatEntry = std::function<platform::runtime::Async<void>()>;
// The workflow /chat runs: chat_session unless a test has put a stand-in here.
ChatEntry& chat_entry();
// Puts `entry` in place for its scope (tests).
class ScopedChatEntry {
 public:
  explicit ScopedChatEntry(ChatEntry entry);
  ~ScopedChatEntry();
  ScopedChatEntry(const ScopedChatEntry&) = delete;
  ScopedChatEntry& operator=(const ScopedChatEntry&) = delete;

 private:
  ChatEntry saved_;
};
}  // namespace detail

}  // namespace velkor::command_handlers::cmd_chat
