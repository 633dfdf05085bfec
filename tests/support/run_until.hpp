#pragma once
// Turns a loop until a condition holds, in short steps, so that a test sees each change soon
// after it happens while threads of its own (playback threads) work beside the loop.
#include <chrono>
#include <functional>

#include "core/asio.hpp"

namespace ns::testing {

// False when `limit` passed first.
inline bool run_until(asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        io.restart();
        io.run_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace ns::testing
