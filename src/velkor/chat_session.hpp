#pragma once
// The chat mode: questions about the codebase answered by the models.

#include "platform/runtime/runtime.hpp"

namespace velkor::chat_session {

// Runs one chat until it ends by /end, /quit, /exit, Ctrl+R or a balance refusal; the input box is
// then back in command mode and enabled.
platform::runtime::Async<void> chat_session();

}  // namespace velkor::chat_session
