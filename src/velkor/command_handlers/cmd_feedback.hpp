#pragma once
// /feedback: stores the user's message as a document of the backend's feedback collection.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/runtime/runtime.hpp"

namespace velkor::env {
class App;
}  // namespace velkor::env

namespace velkor::command_handlers::cmd_feedback {

platform::runtime::Async<void> cmd_feedback(env::App& app);

namespace detail {
// The most code points of a message that are stored.
inline constexpr std::size_t FEEDBACK_LIMIT = 10000;
using Clock = std::function<std::chrono::system_clock::time_point()>;
// The UTC clock of the document's created_at (tests set it; an empty function restores it).
void set_clock(Clock clock);
// The document's fields in their order: email, user_id, created_at, feedback, read, follow_up.
nlohmann::ordered_json feedback_payload(const env::App& app, std::string feedback,
                                        std::chrono::system_clock::time_point now);
// The submitted text as stored: stripped, then cut to FEEDBACK_LIMIT code points.
std::string feedback_text(std::string_view submitted);
}  // namespace detail

}  // namespace velkor::command_handlers::cmd_feedback
