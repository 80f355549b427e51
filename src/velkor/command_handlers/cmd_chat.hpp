#pragma once
// /chat: runs the chat mode until it ends.

#include <functional>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/scoped_seam.hpp"

namespace velkor::env {
class App;
}

namespace velkor::command_handlers::cmd_chat {

platform::runtime::Async<void> cmd_chat(env::App& app);

namespace detail {
using ChatEntry = std::function<platform::runtime::Async<void>(env::App&)>;
// The workflow /chat runs: chat_session unless a test has put a stand-in here.
ChatEntry& chat_entry();
// Puts `entry` in place for its scope (tests).
using ScopedChatEntry = platform::runtime::ScopedSeam<ChatEntry, &chat_entry>;
}  // namespace detail

}  // namespace velkor::command_handlers::cmd_chat
