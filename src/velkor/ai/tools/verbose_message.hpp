#pragma once
// The verbose progress lines of a goal. The tools and the model loops of ai/ both write them; it
// lives with the tools, the lower of the two layers.

#include <string_view>

namespace velkor::env {
class App;
}

namespace velkor::ai::tools::verbose_message {

// When `app`'s current goal record has verbose set, prints `text` through the application on the
// loop; otherwise nothing. Any thread (it reads only the goal record there); never throws.
void verbose_message(env::App& app, std::string_view text) noexcept;

// Prints `text` in `style` through the application on the loop. Any thread; never throws.
void show_line(std::string_view text, std::string_view style = "default") noexcept;

}  // namespace velkor::ai::tools::verbose_message
