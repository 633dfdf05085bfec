#pragma once
// Where a speech client delivers synthesised audio.
#include <functional>
#include <string_view>

namespace ns {

// Receives audio chunks in order as they arrive. A sink that throws stops the synthesis: the
// failure ends the client's connection and reaches its caller.
using AudioSink = std::function<void(std::string_view chunk)>;

}  // namespace ns
