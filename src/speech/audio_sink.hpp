#pragma once
// Where a speech client delivers synthesised audio.
#include <functional>
#include <string_view>

namespace ns {

// Receives audio chunks in order as they arrive.
using AudioSink = std::function<void(std::string_view chunk)>;

}  // namespace ns
