#pragma once
// The terminal user-interface layer: styled text, Markdown, a CSS-like style sheet, widgets (Log,
// Container, TextArea), key decoding, a diffing renderer and the terminal driver, on the event
// loop. Every call is made on the loop thread. This header gathers the layer's parts; a user that
// needs one part may include its own header instead.
#include "platform/runtime/runtime.hpp"
#include "platform/tui/app.hpp"
#include "platform/tui/cells.hpp"
#include "platform/tui/keys.hpp"
#include "platform/tui/markdown.hpp"
#include "platform/tui/render.hpp"
#include "platform/tui/style.hpp"
#include "platform/tui/text.hpp"
#include "platform/tui/widgets.hpp"
