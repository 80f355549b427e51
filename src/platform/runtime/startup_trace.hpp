#pragma once
// Three moments of a start, for the start-up bench: entering main, the first write to the
// terminal and the first frame handed to the terminal. With VELKOR_STARTUP_TRACE naming a file,
// the frame's end appends one line "main=<s> first_write=<s> frame_end=<s>" to it, in seconds
// of CLOCK_MONOTONIC (the clock of the bench's own time.monotonic()); "-" for a moment not seen.

namespace velkor::platform::runtime::startup_trace {

enum class Moment { MAIN, FIRST_WRITE, FRAME_END };

// Keeps the first time each moment is reached; the first FRAME_END writes the line.
void note(Moment moment) noexcept;

}  // namespace velkor::platform::runtime::startup_trace
