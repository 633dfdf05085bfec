// The shell's own row of the method table, "simulateTimeout", with its wait shortened; the
// service's 60 seconds are asserted as the default and run for real by the e2e tests.
#include <gtest/gtest.h>

#include "core/task.hpp"
#include "shell/service.hpp"

using namespace std::chrono_literals;
using namespace ns;

namespace {

const MethodHandler& row(const MethodTable& table, const std::string& name) {
    for (const auto& [n, h] : table.rows())
        if (n == name) return h;
    throw std::runtime_error("no row " + name);
}

TEST(ShellMethods, SimulatedTimeoutIsSixtySecondsInTheService) { EXPECT_EQ(kSimulatedTimeout, 60s); }

// Two calls at once each answer after the period, not one after the other; a call without its
// argument fails at once.
TEST(ShellMethods, SimulateTimeoutAnswersAfterItsPeriod) {
    constexpr auto period = 300ms;
    MethodTable table;
    register_shell_methods(table, period);
    ASSERT_EQ(table.rows().size(), 1u);
    const MethodHandler& h = row(table, "simulateTimeout");
    ASSERT_FALSE(h.immediate);
    ASSERT_TRUE(h.call_async);

    asio::io_context io;
    std::vector<Result> answers;
    auto call = [&](CallArgs args) -> awaitable<void> {
        answers.push_back(co_await h.call_async(std::move(args)));
    };
    const auto t0 = std::chrono::steady_clock::now();
    auto positional = spawn(io.get_executor(), call(CallArgs{{Arg(Json::array({1}))}, std::nullopt}));
    auto as_object = spawn(io.get_executor(), call(CallArgs{{Arg(Json{{"text", "abc"}})}, std::nullopt}));
    auto missing = spawn(io.get_executor(), call(CallArgs{}));
    io.run();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, period);
    EXPECT_LT(took, 2 * period);  // together, not in turn

    ASSERT_FALSE(positional.exception()) << describe(positional.exception());
    ASSERT_FALSE(as_object.exception()) << describe(as_object.exception());
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& r : answers) {
        ASSERT_EQ(r.index(), 0u);
        EXPECT_EQ(to_wire(std::get<0>(r)), R"({"success": false, "error": "请求超时：操作在60秒内未完成"})");
    }
    ASSERT_TRUE(missing.exception());
    EXPECT_NE(describe(missing.exception()).find("missing 1 required positional argument"), std::string::npos)
        << describe(missing.exception());
}

}  // namespace
