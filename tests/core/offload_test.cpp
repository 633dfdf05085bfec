/*
 * Checks that release_off_loop destroys the value it is given on a thread other than the caller's,
 * using a type that reports where its destructor ran.
 */
#include "core/offload.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace ns {
namespace {

// Records the thread its last owner was destroyed on.
struct Witness {
    std::shared_ptr<std::promise<std::thread::id>> freed = std::make_shared<std::promise<std::thread::id>>();
    Witness() = default;
    Witness(Witness&& o) noexcept = default;
    ~Witness() {
        // A moved-from Witness holds a null pointer and stays silent, so the promise is set just
        // once.
        if (freed) freed->set_value(std::this_thread::get_id());
    }
};

TEST(ReleaseOffLoop, TheValueIsDestroyedOnTheWorker) {
    Witness w;
    auto freed = w.freed->get_future();
    release_off_loop(std::move(w));
    ASSERT_EQ(freed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(freed.get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace ns
