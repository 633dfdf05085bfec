/*
 * Exercises coroutine tasks on a one-threaded event loop: how they start, end, fail, get cancelled
 * and time out, and how groups, locks, semaphores, completions and wait queues behave around them.
 * A test usually spawns its tasks, lets the loop run until no work is left, and then checks the
 * handles and the locals that the coroutines filled in through references. Those locals need no
 * locking because one thread runs everything, but they have to outlive the run. The sleeps of 10s
 * and 1h are meant to be cut short by a cancellation, so a cancellation that gets lost shows up as
 * a test that takes far too long.
 */
#include "core/task.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/async_mutex.hpp"
#include "core/async_semaphore.hpp"
#include "core/completion.hpp"

using namespace std::chrono_literals;
using ns::awaitable;

namespace {

// Runs the loop until every task has ended.
// A coroutine lambda's captures live in the closure object, so the loop keeps each closure alive.
struct Loop {
    ns::asio::io_context io;
    // shared_ptr<void> lets closures of different types share one vector, and each pointer still
    // destroys its closure as the type it was made with.
    std::vector<std::shared_ptr<void>> closures;
    ns::Executor ex() { return io.get_executor(); }
    template <class F>
    auto spawn(F f) {
        // The closure goes to the heap so that its address stays the same when the vector grows: a
        // suspended coroutine reaches its captures through that address. The call below must use
        // the stored closure and not f, which is gone when spawn returns.
        auto p = std::make_shared<F>(std::move(f));
        closures.push_back(p);
        return ns::spawn(ex(), (*p)());
    }
    void run() {
        io.run();
        // An io_context that has run out of work stays stopped, and another run would return at
        // once without this.
        io.restart();
    }
};

TEST(Task, ReturnsValueAndRethrowsFailure) {
    Loop loop;
    // A lambda without captures needs no help from Loop::spawn: its coroutine does not use the
    // closure after the call.
    auto ok = ns::spawn(loop.ex(), []() -> awaitable<int> { co_return 7; }());
    auto bad = ns::spawn(loop.ex(), []() -> awaitable<void> {
        throw ns::Error("boom");
        // Not reached, but it makes the lambda a coroutine. Without it the throw would happen in
        // the call itself, before there is a task to hold the failure.
        co_return;
    }());
    int got = 0;
    std::string err;
    loop.spawn([&]() -> awaitable<void> {
        got = co_await ok.join();
        try {
            co_await bad.join();
        } catch (const ns::Error& e) {
            err = e.what();
        }
    });
    loop.run();
    EXPECT_EQ(got, 7);
    EXPECT_EQ(err, "boom");
    EXPECT_TRUE(ok.done());
    EXPECT_FALSE(bad.cancelled());
}

TEST(Task, CancelStopsAtCurrentWaitAndAllowsCleanup) {
    Loop loop;
    std::vector<std::string> trace;
    auto t = loop.spawn([&]() -> awaitable<void> {
        // Kept outside the handler because co_await is not allowed inside a catch block, and the
        // cleanup below has to wait.
        std::exception_ptr failure;
        try {
            co_await ns::sleep_for(10s);
            trace.push_back("slept");
        } catch (...) {
            failure = std::current_exception();
        }
        trace.push_back(ns::is_cancellation(failure) ? "cancelled" : "other");
        // After a cancellation, a coroutine by default throws again at its next co_await.
        // Switching that off lets the cleanup sleep finish.
        co_await ns::asio::this_coro::throw_if_cancelled(false);
        co_await ns::sleep_for(1ms);  // cleanup may still wait
        trace.push_back("cleaned");
        // Ends the task with the cancellation it caught. Returning normally here would make it a
        // task that completed.
        std::rethrow_exception(failure);
    });
    loop.spawn([&]() -> awaitable<void> {
        co_await ns::sleep_for(5ms);
        t.cancel();
    });
    auto start = std::chrono::steady_clock::now();
    loop.run();
    // The 5s bound lies far above the few milliseconds of real waiting and below the 10s sleep, so
    // it holds only if the sleep was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(trace, (std::vector<std::string>{"cancelled", "cleaned"}));
    EXPECT_TRUE(t.cancelled());
}

TEST(Task, CancelBeforeFirstResumeAndRegistryCancelAll) {
    Loop loop;
    bool ran = false;
    auto t = loop.spawn([&]() -> awaitable<void> {
        ran = true;
        co_return;
    });
    // The loop has not run yet, so the request arrives before the body's first line, and ran must
    // stay false.
    t.cancel();
    auto u = ns::spawn(loop.ex(), ns::sleep_for(1h));
    // The count is still 2 although t was already cancelled: cancel is only a request, and a task
    // leaves the registry when it ends, which needs the loop to run.
    EXPECT_EQ(ns::asio::use_service<ns::TaskRegistry>(loop.io).size(), 2u);
    ns::asio::use_service<ns::TaskRegistry>(loop.io).cancel_all();
    loop.run();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(t.cancelled());
    EXPECT_TRUE(u.cancelled());
    EXPECT_EQ(ns::asio::use_service<ns::TaskRegistry>(loop.io).size(), 0u);
}

// A task spawned on the loop's own thread starts later, in spawning order: its spawner runs on up
// to its next wait first (what goes out on the link first depends on it).
TEST(Task, StartsAfterTheSpawnerAndInSpawningOrder) {
    Loop loop;
    std::vector<std::string> order;
    // The name is a by-value parameter, so it is copied into the coroutine's frame and outlives
    // the spawning statement. The captured references depend on child itself, which lives until
    // the end of the test.
    auto child = [&](std::string name) -> awaitable<void> {
        order.push_back(name);
        co_return;
    };
    auto parent = loop.spawn([&]() -> awaitable<void> {
        order.push_back("parent starts");
        ns::spawn(loop.ex(), child("first"));
        ns::spawn(loop.ex(), child("second"));
        order.push_back("parent goes on");
        co_return;
    });
    EXPECT_TRUE(order.empty());
    loop.run();
    EXPECT_EQ(order, (std::vector<std::string>{"parent starts", "parent goes on", "first", "second"}));
}

TEST(Task, TimeoutCancelsTheBody) {
    Loop loop;
    bool timed_out = false, body_cancelled = false;
    loop.spawn([&]() -> awaitable<void> {
        try {
            co_await ns::with_timeout(
                [&]() -> awaitable<void> {
                    try {
                        co_await ns::sleep_for(1h);
                    } catch (...) {
                        // Shows that the timeout unwinds the body through its own wait and does
                        // not just abandon it. The body sees an exception from its sleep, while
                        // the caller of with_timeout gets a TimeoutError.
                        body_cancelled = true;
                        throw;
                    }
                }(),
                5ms);
        } catch (const ns::TimeoutError&) {
            timed_out = true;
        }
        co_return;
    });
    loop.run();
    EXPECT_TRUE(timed_out);
    EXPECT_TRUE(body_cancelled);
}

// A task ends cancelled only when it was asked to; an operation_aborted it meets on its own is a
// failure (a transport may abort its I/O under a task that nobody cancelled).
TEST(Task, AbortedOperationIsAFailureUnlessTheTaskWasCancelled) {
    Loop loop;
    auto aborted = ns::spawn(loop.ex(), []() -> awaitable<void> {
        ns::throw_cancelled();
        co_return;
    }());
    // Both flags start as the opposite of what is expected, so the checks fail if the task never
    // gets to set them.
    bool saw_own_cancel = true, saw_cancel_after = false;
    auto asked = loop.spawn([&]() -> awaitable<void> {
        const auto before = co_await ns::asio::this_coro::cancellation_state;
        saw_own_cancel = ns::cancel_requested(before);
        try {
            co_await ns::sleep_for(1h);
        } catch (...) {
        }
        const auto after = co_await ns::asio::this_coro::cancellation_state;
        saw_cancel_after = ns::cancel_requested(after);
        // The handler above swallowed the first exception, so this throw is what ends the task.
        // The same call ends the first task too; the difference is that here cancel was called, so
        // the task counts as cancelled.
        ns::throw_cancelled();
    });
    loop.spawn([&]() -> awaitable<void> {
        co_await ns::sleep_for(1ms);
        asked.cancel();
    });
    loop.run();
    EXPECT_FALSE(aborted.cancelled());
    // The stored exception is of the cancellation kind although cancelled() is false, so the kind
    // of exception alone does not tell whether a task was asked to stop.
    EXPECT_TRUE(ns::is_cancellation(aborted.exception()));
    EXPECT_FALSE(saw_own_cancel);
    EXPECT_TRUE(saw_cancel_after);
    EXPECT_TRUE(asked.cancelled());
}

TEST(TaskGroup, JoinWaitsForEveryMemberIncludingLateOnes) {
    Loop loop;
    ns::TaskGroup group(loop.ex());
    std::vector<std::string> trace;
    auto member = [&](std::string name, std::chrono::milliseconds d) -> awaitable<void> {
        co_await ns::sleep_for(d);
        trace.push_back(name);
    };
    group.spawn(member("a", 5ms));
    auto failing = group.spawn([]() -> awaitable<int> {
        throw ns::Error("boom");
        co_return 0;
    }());
    loop.spawn([&]() -> awaitable<void> {
        group.spawn(member("late", 15ms));
        // "joined" can be logged only if join returns normally, so a member's failure is not
        // rethrown here even though one member threw. The failure is read from that member's own
        // handle below.
        co_await group.join();
        trace.push_back("joined");
    });
    // Only "a" and the failing member count so far: "late" is added by a task that starts once the
    // loop runs.
    EXPECT_EQ(group.size(), 2u);
    loop.run();
    EXPECT_EQ(trace, (std::vector<std::string>{"a", "late", "joined"}));
    EXPECT_EQ(group.size(), 0u);
    EXPECT_EQ(ns::describe(failing.exception()), "boom");
}

TEST(TaskGroup, CancelAllReachesTasksNotYetStarted) {
    Loop loop;
    bool started = false;
    ns::TaskGroup group(loop.ex());
    auto t = group.spawn([&]() -> awaitable<void> {
        started = true;
        co_return;
    }());
    auto u = group.spawn(ns::sleep_for(1h));
    // Neither member has started at this point. The join below must still wait for both to end as
    // cancelled, without running the first body and without waiting out the hour.
    group.cancel_all();
    bool joined = false;
    loop.spawn([&]() -> awaitable<void> {
        co_await group.join();
        joined = true;
    });
    loop.run();
    EXPECT_TRUE(joined);
    EXPECT_TRUE(t.cancelled());
    EXPECT_TRUE(u.cancelled());
    EXPECT_FALSE(started);
}

// An owner that goes without joining its tasks, whether it cancelled them or not: fatal where
// ownership is checked; elsewhere the tasks are cancelled and end later without touching the group.
TEST(TaskGroupDeathTest, DestroyedWithLiveTasks) {
    for (const bool cancelled_first : {false, true}) {
        SCOPED_TRACE(cancelled_first ? "cancelled, not joined" : "neither cancelled nor joined");
        auto leave_running = [cancelled_first](Loop& loop) {
            // The group is destroyed when this lambda returns, with one member inside its sleep
            // and one not yet started. Both must be counted as live, which is where the 2 in the
            // expected message comes from.
            ns::TaskGroup group(loop.ex());
            group.spawn(ns::sleep_for(1h));
            loop.io.run_for(10ms);  // this member waits in its sleep
            loop.io.restart();
            group.spawn(ns::sleep_for(1h));  // this one has not started
            if (cancelled_first) group.cancel_all();
        };
        if constexpr (ns::kStrictTaskOwnership) {
            // The death statement runs in a child process, so the test goes on to the second case
            // after it. The doubled backslashes make the parentheses of "task(s)" literal in the
            // pattern.
            EXPECT_DEATH(
                {
                    Loop loop;
                    leave_running(loop);
                },
                "TaskGroup destroyed with 2 live task\\(s\\): its owner must cancel and join them");
        } else {
            Loop loop;
            leave_running(loop);
            // The loop outlives the group here, and the orphaned tasks end on it. The run returns
            // soon only because their sleeps were cancelled.
            loop.run();
            EXPECT_EQ(ns::asio::use_service<ns::TaskRegistry>(loop.io).size(), 0u);
        }
    }
}

TEST(AsyncMutex, FifoHandOffAndCancelledWaiter) {
    Loop loop;
    ns::AsyncMutex m;
    std::vector<int> order;
    bool third_cancelled = false;
    // The first holder keeps the lock until the third waiter has been cancelled, however late the
    // loop gets to it on a busy machine.
    auto worker = [&m, &order, &third_cancelled](int id, bool hold) -> awaitable<void> {
        // The guard holds the lock until the coroutine's body ends, so leaving the body is what
        // passes the lock to the next waiter. A cancelled wait throws here, before the id is
        // recorded.
        auto g = co_await m.scoped_lock();
        order.push_back(id);
        while (hold && !third_cancelled) co_await ns::sleep_for(1ms);
    };
    ns::spawn(loop.ex(), worker(1, true));
    ns::spawn(loop.ex(), worker(2, false));
    auto third = ns::spawn(loop.ex(), worker(3, false));
    ns::spawn(loop.ex(), worker(4, false));
    loop.spawn([&]() -> awaitable<void> {
        co_await ns::sleep_for(1ms);
        third.cancel();
        // Set after the cancel, so worker 1 gives up the lock only when the third waiter has
        // already been told to stop. The lock must then go from 2 to 4, giving 1, 2, 4.
        third_cancelled = true;
    });
    loop.run();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 4}));
    EXPECT_FALSE(m.locked());
}

TEST(AsyncSemaphore, TryAcquireTimeoutAndCancelTakeNoPermit) {
    Loop loop;
    ns::AsyncSemaphore sem(1);
    // Takes the only permit, so both waits below have to queue.
    EXPECT_TRUE(sem.try_acquire());
    EXPECT_FALSE(sem.try_acquire());
    bool got = true;
    auto waiter = ns::spawn(loop.ex(), sem.acquire());
    loop.spawn([&]() -> awaitable<void> {
        got = co_await sem.acquire_for(5ms);
        waiter.cancel();
        // Gives the cancelled waiter time to unwind before the permit comes back. The release then
        // returns the permit taken at the start, and the count must be 1 again.
        co_await ns::sleep_for(1ms);
        sem.release();
    });
    loop.run();
    EXPECT_FALSE(got);
    EXPECT_TRUE(waiter.cancelled());
    EXPECT_EQ(sem.available(), 1u);  // neither the timed-out nor the cancelled wait kept one
}

TEST(Completion, FirstOutcomeWins) {
    Loop loop;
    auto c = std::make_shared<ns::Completion<int>>();
    int a = 0, b = 0;
    loop.spawn([&]() -> awaitable<void> { a = co_await c->wait(); });
    loop.spawn([&]() -> awaitable<void> { b = co_await c->wait(); });
    loop.spawn([&]() -> awaitable<void> {
        co_await ns::sleep_for(1ms);
        EXPECT_TRUE(c->set_value(4));
        // The value 4 is already set, so both later calls return false and change nothing: the
        // waiters read 4, and exception() stays null.
        EXPECT_FALSE(c->set_exception(std::make_exception_ptr(ns::Error("late"))));
        EXPECT_FALSE(c->set_value(5));
    });
    loop.run();
    EXPECT_EQ(a, 4);
    EXPECT_EQ(b, 4);
    EXPECT_EQ(c->exception(), nullptr);
}

}  // namespace

namespace {

// notify_all lets the notifier finish before any waiter resumes; resume_all resumes them, in
// order, before it returns.
TEST(WaitQueue, NotifyPostsResumeAllResumesInPlace) {
    for (const bool now : {false, true}) {
        SCOPED_TRACE(now ? "resume_all" : "notify_all");
        Loop loop;
        ns::WaitQueue q;
        std::vector<std::string> log;
        for (const char* name : {"a", "b"}) {
            // name is captured by value because it changes with the inner loop, while the
            // coroutine runs only later. The other captures are references to objects that outlast
            // the run.
            loop.spawn([&, name]() -> awaitable<void> {
                const ns::WaitResult r = co_await q.wait();
                log.push_back(std::string(name) + (r == ns::WaitResult::woken ? " woken" : " other"));
            });
        }
        // poll runs what is ready and returns without blocking, which brings both tasks to their
        // wait. Without it the queue might still be empty when the notifier runs.
        loop.io.poll();  // both wait
        ns::asio::post(loop.io, [&] {
            if (now) {
                q.resume_all();
            } else {
                q.notify_all();
            }
            log.push_back("notifier done");
        });
        loop.run();
        const std::vector<std::string> posted{"notifier done", "a woken", "b woken"};
        const std::vector<std::string> in_place{"a woken", "b woken", "notifier done"};
        // The place of "notifier done" tells the two calls apart: last when the waiters resume
        // inside the call, first when they are only posted. In both cases "a" comes before "b",
        // the order in which they began to wait.
        EXPECT_EQ(log, now ? in_place : posted);
        EXPECT_TRUE(q.empty());
    }
}

}  // namespace
