#pragma once
// Holds every thread of a pool until release(), so that a test sees what happens before the work
// queued behind them runs.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/asio.hpp"

namespace ns::testing {

class HeldThreads {
public:
    HeldThreads(const Executor& ex, std::size_t threads) {
        for (std::size_t i = 0; i < threads; ++i) {
            asio::post(ex, [this, go = released_] {
                ++holding_;
                go.wait();
            });
        }
        while (holding_ < threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~HeldThreads() { release(); }
    HeldThreads(const HeldThreads&) = delete;
    HeldThreads& operator=(const HeldThreads&) = delete;

    void release() {
        if (!done_) go_.set_value();
        done_ = true;
    }

private:
    std::promise<void> go_;
    std::shared_future<void> released_ = go_.get_future().share();
    std::atomic<std::size_t> holding_{0};
    bool done_ = false;
};

}  // namespace ns::testing
