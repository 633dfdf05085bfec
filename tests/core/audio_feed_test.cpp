/*
 * Checks a feed that carries audio bytes and speech marks from a producer on the event loop to a
 * consumer that may sit on another thread. Bytes go in through append() and come out through
 * take(), which hands over what has gathered in one segment and flags the end of the segment and
 * of the feed. In the other direction, taking a segment whole or abandoning the feed lets a
 * producer suspended in wait_for_room() go on. Such coroutines advance only while a test runs
 * `io`.
 */
#include "core/audio_feed.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/task.hpp"
#include "support/run_until.hpp"

using namespace std::chrono_literals;
using ns::AudioFeed;
using ns::awaitable;
using ns::SpeechMark;

namespace {

struct AudioFeedTest : ::testing::Test {
    ns::asio::io_context io;
    // Shared, so that the coroutines below can hold their own reference while suspended.
    std::shared_ptr<AudioFeed> feed = std::make_shared<AudioFeed>(io.get_executor());
    std::atomic<bool> stop{false};

    // With the default limit of zero it returns at once with whatever is there, which keeps the
    // single-threaded tests free of waiting.
    AudioFeed::Piece take(std::chrono::milliseconds limit = 0ms) { return feed->take(stop, limit); }
    bool run_until(const std::function<bool()>& done) { return ns::testing::run_until(io, done, 2s); }
};

SpeechMark word(std::string text, std::int64_t at) { return {"word", std::move(text), at, 100}; }

TEST_F(AudioFeedTest, PiecesComeInOrderBySegmentWithTheirMarks) {
    feed->add_marks({word("hello", 0)});  // before its audio: opens segment 0
    feed->append("RI");
    feed->append("FF");
    auto p = take();
    EXPECT_EQ(p.segment, 0u);
    EXPECT_EQ(p.bytes, "RIFF");
    EXPECT_EQ(p.marks, std::vector{word("hello", 0)});
    EXPECT_FALSE(p.segment_end);
    EXPECT_FALSE(feed->ready());

    feed->append("..");
    feed->end_segment();
    feed->end_segment();  // nothing open: no empty segment
    feed->append("ID3");
    feed->add_marks({word("world", 40)});
    feed->finish();

    // Segment 1 is already complete by now, yet the piece stops at the end of segment 0: one piece
    // never spans two segments here.
    p = take();
    EXPECT_EQ(p.segment, 0u);
    EXPECT_EQ(p.bytes, "..");
    EXPECT_TRUE(p.segment_end);
    EXPECT_FALSE(p.feed_end);
    p = take();
    EXPECT_EQ(p.segment, 1u);
    EXPECT_EQ(p.bytes, "ID3");
    EXPECT_EQ(p.marks, std::vector{word("world", 40)});
    // No end_segment() was called for this one; finish() closed the open segment.
    EXPECT_TRUE(p.segment_end);
    EXPECT_TRUE(p.feed_end);
    EXPECT_TRUE(feed->closed());
    EXPECT_FALSE(feed->failure());
    // The end stays reported, and nothing comes after it.
    p = take();
    EXPECT_TRUE(p.feed_end);
    EXPECT_TRUE(p.bytes.empty());
    feed->append("late");
    EXPECT_TRUE(take().bytes.empty());
}

TEST_F(AudioFeedTest, EmptyPieceWhileNothingCameAndEndOfAnEmptyFeed) {
    auto p = take(3ms);
    EXPECT_EQ(p.segment, 0u);
    EXPECT_TRUE(p.bytes.empty());
    EXPECT_FALSE(p.segment_end);
    EXPECT_FALSE(p.feed_end);
    // Nothing was ever appended, but the end itself counts as something to take, so the feed
    // becomes ready and yields an empty final piece.
    feed->fail("语音合成失败");
    EXPECT_TRUE(feed->ready());
    p = take();
    EXPECT_TRUE(p.segment_end);
    EXPECT_TRUE(p.feed_end);
    EXPECT_EQ(feed->failure(), "语音合成失败");
    feed->finish();  // the first end decides
    EXPECT_EQ(feed->failure(), "语音合成失败");
}

// Bytes that came before the failure are still delivered, in the same piece that reports the end.
TEST_F(AudioFeedTest, FailureKeepsWhatArrived) {
    feed->append("abc");
    feed->fail("boom");
    auto p = take();
    EXPECT_EQ(p.bytes, "abc");
    EXPECT_TRUE(p.segment_end);
    EXPECT_TRUE(p.feed_end);
}

TEST_F(AudioFeedTest, TakeWaitsForBytesAndHearsTheStopSignal) {
    std::string got;
    std::thread consumer([&] { got = take(5000ms).bytes; });
    // Lets the consumer reach its wait first. Should it be slower, it finds the byte already there
    // and the result is the same.
    std::this_thread::sleep_for(20ms);
    feed->append("x");
    consumer.join();
    EXPECT_EQ(got, "x");

    const auto start = std::chrono::steady_clock::now();
    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        stop = true;
    });
    auto p = take(5000ms);
    stopper.join();
    EXPECT_TRUE(p.bytes.empty());
    // Well under the 5 s limit given to take(), so an empty piece this early comes from the stop
    // signal and not from the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(AudioFeedTest, RoomOpensAsSegmentsAreTakenWholeOrWhenThePlayerLetsGo) {
    int abandoned_calls = 0;
    feed->on_abandoned = [&] { ++abandoned_calls; };
    feed->append("a");
    feed->end_segment();
    feed->append("b");  // two segments wait unplayed
    int passed = 0;
    auto waiter = ns::spawn(io.get_executor(), [](std::shared_ptr<AudioFeed> f, int& n) -> awaitable<void> {
        // Passes once fewer than two segments are left unplayed. Segments 0 and 1 make two, so it
        // holds until segment 0 is taken; the wait for 1 below then still sees segment 1 and holds
        // until the feed is abandoned.
        co_await f->wait_for_room(2);
        ++n;
        co_await f->wait_for_room(1);  // segment 1 is still open and unplayed
        ++n;
    }(feed, passed));
    io.run_for(10ms);
    EXPECT_EQ(passed, 0);
    EXPECT_TRUE(take().segment_end);  // segment 0 taken whole
    ASSERT_TRUE(run_until([&] { return passed == 1; }));
    io.run_for(10ms);
    EXPECT_EQ(passed, 1);

    std::thread([&] { feed->abandon(); }).join();  // the playback thread lets go
    ASSERT_TRUE(run_until([&] { return waiter.done(); }));
    EXPECT_EQ(passed, 2);
    EXPECT_EQ(abandoned_calls, 1);
    feed->abandon();
    // Gives a second callback the chance to arrive before the count is checked again.
    io.run_for(5ms);
    EXPECT_EQ(abandoned_calls, 1);
    EXPECT_TRUE(feed->abandoned());
    // What was never taken is dropped, and so is what comes later.
    feed->append("c");
    EXPECT_FALSE(feed->ready());
    // On an abandoned feed the wait ends without any segment being taken, so a producer cannot
    // hang on a player that has left.
    auto again = ns::spawn(io.get_executor(), [](std::shared_ptr<AudioFeed> f) -> awaitable<void> {
        co_await f->wait_for_room(1);
    }(feed));
    ASSERT_TRUE(run_until([&] { return again.done(); }));
}

TEST_F(AudioFeedTest, WaitForRoomIsCancellable) {
    feed->append("a");
    auto waiter = ns::spawn(io.get_executor(), [](std::shared_ptr<AudioFeed> f) -> awaitable<void> {
        co_await f->wait_for_room(1);
    }(feed));
    io.run_for(5ms);
    EXPECT_FALSE(waiter.done());
    waiter.cancel();
    // The cancellation takes effect only when the loop runs the suspended coroutine again.
    ASSERT_TRUE(run_until([&] { return waiter.done(); }));
    EXPECT_TRUE(waiter.cancelled());
}

// The producer on the loop and the consumer on its own thread, as in playback: every byte comes out
// once, in order, with the right segment numbers.
TEST_F(AudioFeedTest, ProducerAndConsumerOnTwoThreads) {
    constexpr int segments = 20, chunks = 50;
    std::vector<std::string> got(segments);
    bool end = false;
    std::thread consumer([&] {
        while (!end) {
            auto p = take(5ms);
            // The bound check keeps a wrong segment number from writing outside `got`; the lost
            // bytes then show up in the comparison at the end.
            if (p.segment < got.size()) got[p.segment] += p.bytes;
            end = p.feed_end;
        }
    });
    auto producer = ns::spawn(io.get_executor(), [](std::shared_ptr<AudioFeed> f) -> awaitable<void> {
        for (int s = 0; s < segments; ++s) {
            co_await f->wait_for_room(2);
            // Each of the 20 segments gets its own letter, 'a' to 't', so a byte delivered under
            // the wrong number is visible.
            for (int c = 0; c < chunks; ++c) f->append(std::string(1, static_cast<char>('a' + s % 26)));
            // Pauses with the segment still open, so the consumer can take part of it; that is why
            // it adds up pieces by segment number.
            co_await ns::sleep_for(100us);
            f->end_segment();
        }
        f->finish();
    }(feed));
    ASSERT_TRUE(run_until([&] { return producer.done(); }));
    consumer.join();
    for (int s = 0; s < segments; ++s)
        EXPECT_EQ(got[s], std::string(chunks, static_cast<char>('a' + s % 26)));
}

}  // namespace
