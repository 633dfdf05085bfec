#pragma once
// The service's console: whole lines to standard output (progress) and standard error (faults).
// Each line is one write, so lines from different threads never mix.
#include <string_view>

namespace ns::console {

// Standard output line-buffered even when it is a pipe: the host reads it line by line.
void setup();
void line(std::string_view text);
void error_line(std::string_view text);

// Where the lines go instead of the standard streams (the host library keeps its host's console
// free of them); null restores the streams. Process-wide.
using Sink = void (*)(bool is_error, std::string_view text);
void set_sink(Sink sink);

}  // namespace ns::console
