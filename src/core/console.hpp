#pragma once
// The service's console: whole lines to standard output (progress) and standard error (faults).
//
// A host may leave our standard streams unread, and a full pipe would then stop whichever thread
// writes to it, the event loop included. So lines are queued (a bounded buffer, one order for
// both streams) and written by a thread of the console's own, each line one write so lines never
// mix. When the buffer is full, new lines are counted and dropped; once it has room again, one
// line says how many went, on the stream the first of them was meant for. At process exit the
// queue is drained for a short while at most; an unread pipe never holds the exit up.
//
// A line bound for a regular file (a log file, a test's capture) is written before the call
// returns, unless the writer is behind: a file never stalls, and its readers expect the line there.
#include <chrono>
#include <string_view>

namespace ns::console {

// Standard output line-buffered even when it is a pipe: the host reads it line by line.
void setup();
void line(std::string_view text);
void error_line(std::string_view text);

// Waits until every line queued before the call was written (or failed to be), for at most
// `limit`; false when some were still waiting. Exit runs it with a short limit of its own.
bool flush(std::chrono::milliseconds limit = std::chrono::milliseconds(2000));
// For a process that leaves by std::_Exit, which skips the exit handlers: the bounded drain
// they would have run.
void drain_before_exit();

// Where the lines go instead of the standard streams (the host library keeps its host's console
// free of them); null restores the streams. Process-wide. A sink is called synchronously, on the
// caller's thread, and never queued.
using Sink = void (*)(bool is_error, std::string_view text);
void set_sink(Sink sink);

}  // namespace ns::console
