#include "playback/async_audio_player.hpp"

#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "playback_test_support.hpp"
#include "support/run_until.hpp"

using namespace std::chrono_literals;
using ns::Json;
using pbtest::Clock;

namespace {

// One notification: the name of the hook and the status record it was given.
struct Event {
    std::string name;
    Json status;
};

class PlayerTest : public ::testing::Test {
protected:
    // The loop and the pool are declared before player so that they are destroyed after it; the
    // player works with both.
    ns::asio::io_context io;
    ns::asio::thread_pool pool{2};
    std::shared_ptr<pbtest::FakeDevices> devices = std::make_shared<pbtest::FakeDevices>();
    std::shared_ptr<pbtest::FakeOutput> output = std::make_shared<pbtest::FakeOutput>();
    std::unique_ptr<ns::AsyncAudioPlayer> player;
    // Has no lock, so it depends on the hooks being called on the thread that drives io.
    std::vector<Event> events;
    // Passed to the player by make(), so a test that wants other periods changes them before that
    // call.
    ns::PlayerPeriods periods{20ms, 10s};

    void make(std::int64_t max_queue = 20) {
        player = std::make_unique<ns::AsyncAudioPlayer>(io.get_executor(), pool, max_queue,
                                                        ns::AudioBackend{devices, output}, periods);
        hook_all();
    }
    // Kept apart from make() because stopping the player clears its start and end hooks; a test
    // that starts it again calls this to see those events.
    void hook_all() {
        player->on_playback_add = [this](const Json& s) { events.push_back({"add", s}); };
        player->on_playback_start = [this](const Json& s) { events.push_back({"start", s}); };
        player->on_playback_ended = [this](const Json& s) { events.push_back({"ended", s}); };
    }

    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
        return ns::testing::run_until(io, done, limit);
    }
    void run_for(std::chrono::milliseconds d) {
        io.restart();
        io.run_for(d);
    }
    std::size_t count(const std::string& name) const {
        return static_cast<std::size_t>(
            std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.name == name; }));
    }
    std::vector<std::string> names() const {
        std::vector<std::string> v;
        for (auto& e : events) v.push_back(e.name);
        return v;
    }

    // Runs the player's stop to its end; what it printed.
    std::string stop_player() {
        testing::internal::CaptureStdout();
        // stop() is a coroutine on the loop, so it has to be spawned and the loop driven until it
        // is done.
        auto stopping = ns::spawn(io.get_executor(), player->stop());
        EXPECT_TRUE(run_until([&] { return stopping.done(); }));
        return testing::internal::GetCapturedStdout();
    }

    // The order matters: the player is stopped while the loop can still run, then the pool is
    // joined so that no playback thread outlives the test, and a last short run handles what those
    // threads posted to the loop.
    void TearDown() override {
        if (player) stop_player();
        pool.join();
        run_for(1ms);
    }
};

// One second of audio takes 50 pieces (20 ms each) at 8 kHz mono; paced, that is one second of playing.
ns::Bytes tone(double seconds, int rate = 8000, int channels = 1) {
    return pbtest::make_wav(pbtest::ramp(static_cast<std::size_t>(seconds * rate) * channels), channels,
                            rate);
}

// The task ids of a status record in queue order, which shows which entries are left and which
// comes next.
std::vector<std::int64_t> ids(const Json& status) {
    std::vector<std::int64_t> v;
    for (auto& t : status["tasks"]) v.push_back(t["task_id"].get<std::int64_t>());
    return v;
}

TEST_F(PlayerTest, NotificationsComeInOrderWithTheRecordsTheHostSees) {
    make();
    const auto pcm_a = pbtest::ramp(3000 * 2);
    const auto pcm_b = pbtest::ramp(1000, 3);
    std::vector<std::size_t> opens_at_start;
    player->on_playback_start = [&](const Json& s) {
        events.push_back({"start", s});
        opens_at_start.push_back(output->streams().size());
        EXPECT_EQ(player->get_queue_count(), s["queue_size"].get<std::size_t>());
    };
    EXPECT_EQ(player->add_audio(pbtest::make_wav(pcm_a, 2, 22050), "a"), 1);
    EXPECT_EQ(player->add_audio(pbtest::make_wav(pcm_b, 1, 8000), "b"), 2);
    player->start();
    ASSERT_TRUE(run_until([&] { return count("ended") == 2; }));

    EXPECT_EQ(names(), (std::vector<std::string>{"add", "add", "start", "ended", "start", "ended"}));
    EXPECT_EQ(
        ns::to_wire(events[0].status),
        R"({"current_task": null, "queue_size": 1, "max_queue_size": 20, "tasks": [{"task_id": 1, "text_content": "a"}]})");
    EXPECT_EQ(
        ns::to_wire(events[2].status),
        R"({"current_task": 1, "queue_size": 2, "max_queue_size": 20, "tasks": [{"task_id": 1, "text_content": "a"}, {"task_id": 2, "text_content": "b"}]})");
    EXPECT_EQ(
        ns::to_wire(events[3].status),
        R"({"current_task": null, "queue_size": 1, "max_queue_size": 20, "tasks": [{"task_id": 2, "text_content": "b"}]})");
    EXPECT_EQ(events[5].status["queue_size"], 0);
    // The start record is taken before the start pulse, so before the stream opens.
    EXPECT_EQ(opens_at_start, (std::vector<std::size_t>{0, 1}));

    const auto streams = output->streams();
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].channels, 2);
    EXPECT_EQ(streams[0].rate, 22050);
    EXPECT_EQ(streams[0].device, std::nullopt);
    EXPECT_EQ(streams[0].data, pbtest::as_bytes(pcm_a));
    EXPECT_EQ(streams[0].write_times.size(), (pcm_a.size() * 2 + 1023) / 1024);
    EXPECT_EQ(streams[1].channels, 1);
    EXPECT_EQ(streams[1].rate, 8000);
    EXPECT_EQ(streams[1].data, pbtest::as_bytes(pcm_b));
    EXPECT_TRUE(streams[1].finished);
    EXPECT_TRUE(output->all_closed());
    EXPECT_EQ(player->current_task_id, std::nullopt);
}

TEST_F(PlayerTest, TaskIdsStartAtOneAndAreNeverReusedNorDrawnWhenFull) {
    make(2);
    EXPECT_EQ(player->add_audio(tone(0.1), "a"), 1);
    EXPECT_EQ(player->add_audio(tone(0.1), "b"), 2);
    // A full queue refuses the entry with an empty result, sends no add event and uses up no id,
    // which is why the next accepted entry below gets 3.
    EXPECT_EQ(player->add_audio(tone(0.1), "full"), std::nullopt);
    EXPECT_EQ(count("add"), 2u);
    EXPECT_EQ(player->get_queue_count(), 2u);

    ns::Task<void> clear = ns::spawn(io.get_executor(), player->clear_queue_and_stop_playback());
    ASSERT_TRUE(run_until([&] { return clear.done(); }));
    EXPECT_EQ(player->get_queue_status()["queue_size"], 0);
    EXPECT_EQ(player->add_audio(tone(0.1), "c"), 3);
    EXPECT_TRUE(player->cancel_audio(3));
    // Cancelling 3 leaves the queue empty, yet its id is not given out again.
    EXPECT_EQ(player->add_audio(tone(0.1), "d"), 4);
}

TEST_F(PlayerTest, SetMaxQueueSizeKeepsTheNewestAndRejectsNonPositive) {
    make();
    for (int i = 0; i < 5; ++i) player->add_audio(tone(0.1), "t" + std::to_string(i));
    // A rejected size must change nothing: the old limit and all five entries are still there
    // after the exception.
    for (std::int64_t bad : {0, -1}) {
        try {
            player->set_max_queue_size(bad);
            ADD_FAILURE() << bad;
        } catch (const ns::Error& e) {
            EXPECT_STREQ(e.what(), "Max queue size must be a positive integer.");
        }
        EXPECT_EQ(player->max_queue_size, 20);
        EXPECT_EQ(player->get_queue_count(), 5u);
    }
    player->set_max_queue_size(10);
    EXPECT_EQ(ids(player->get_queue_status()), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    // Shrinking to 3 drops the oldest entries, 1 and 2, without waiting for playback; growing or
    // keeping enough room, as with 10 above, drops nothing.
    player->set_max_queue_size(3);
    EXPECT_EQ(ids(player->get_queue_status()), (std::vector<std::int64_t>{3, 4, 5}));
    EXPECT_EQ(player->get_queue_status()["max_queue_size"], 3);
    EXPECT_EQ(count("add"), 5u);

    // The constructor applies the same rule as the setter.
    EXPECT_THROW(ns::AsyncAudioPlayer(io.get_executor(), pool, 0, ns::AudioBackend{devices, output}, periods),
                 ns::Error);
}

TEST_F(PlayerTest, CancelQueuedPlayingAndUnknownEntries) {
    output->paced = true;
    make();
    player->add_audio(tone(3), "long");
    player->add_audio(tone(0.1), "queued");
    player->add_audio(tone(0.1), "queued too");
    player->start();
    // Three writes at real-time pace are about 0.2 s of a 3 s sound, so the first entry is surely
    // still playing when it is cancelled.
    ASSERT_TRUE(run_until([&] { return output->writes() >= 3; }));
    // Forgets the three adds and the first start, so the indices below count from the
    // cancellations.
    events.clear();

    // Only whole-number values match; the host's text "2" matches nothing.
    EXPECT_FALSE(player->cancel_audio(Json("2")));
    EXPECT_TRUE(player->cancel_audio(Json(2.0)));
    EXPECT_FALSE(player->cancel_audio(99));
    // Removing a queued entry sends no notification; an ended event belongs to an entry that was
    // started.
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(ids(player->get_queue_status()), (std::vector<std::int64_t>{1, 3}));

    const auto cancelled_at = Clock::now();
    // Cancelling the playing entry takes it out of the queue at once, but the worker still has to
    // notice and finish it, so it remains the current task for a while.
    EXPECT_TRUE(player->cancel_audio(Json(1)));
    EXPECT_EQ(ids(player->get_queue_status()), (std::vector<std::int64_t>{3}));
    EXPECT_EQ(player->get_queue_status()["current_task"], 1);  // until the worker's end bookkeeping
    ASSERT_TRUE(run_until([&] { return count("ended") == 2; }));
    EXPECT_EQ(names(), (std::vector<std::string>{"ended", "start", "ended"}));
    EXPECT_EQ(events[0].status["current_task"], nullptr);
    // Entry 3 is still queued: the end of a cancelled entry must not remove the one that has moved
    // to the head.
    EXPECT_EQ(ids(events[0].status), (std::vector<std::int64_t>{3}));
    ASSERT_TRUE(run_until([&] { return output->all_closed(); }));
    const auto streams = output->streams();
    std::size_t late = 0;
    for (auto w : streams[0].write_times) late += w >= cancelled_at;
    // One write may already be under way at the moment of the cancellation; a second would mean
    // that playback went on.
    EXPECT_LE(late, 1u);
    // The whole sound is 24000 samples or 48000 bytes, and less than half of it may have been
    // written.
    EXPECT_LT(streams[0].data.size(), 48000u / 2);
    EXPECT_EQ(streams.size(), 2u);  // entry 3 played, entry 2 did not
}

TEST_F(PlayerTest, ClearWhileIdleAndWhilePlaying) {
    output->paced = true;
    make();
    player->add_audio(tone(0.1), "a");
    player->add_audio(tone(0.1), "b");
    // The worker has not been started here, so clearing must complete without one to wait for.
    auto clear_idle = ns::spawn(io.get_executor(), player->clear_queue_and_stop_playback());
    ASSERT_TRUE(run_until([&] { return clear_idle.done(); }));
    EXPECT_EQ(player->get_queue_count(), 0u);

    player->add_audio(tone(3), "long");
    player->add_audio(tone(0.1), "next");
    player->start();
    ASSERT_TRUE(run_until([&] { return output->writes() >= 3; }));
    const auto cleared_at = Clock::now();
    auto clear = ns::spawn(io.get_executor(), player->clear_queue_and_stop_playback());
    // Waits for both, the clearing and the worker's ended event, because the record checked next
    // comes from that event.
    ASSERT_TRUE(run_until([&] { return clear.done() && count("ended") == 1; }));
    EXPECT_EQ(player->get_queue_count(), 0u);
    EXPECT_EQ(ns::to_wire(events.back().status),
              R"({"current_task": null, "queue_size": 0, "max_queue_size": 20, "tasks": []})");
    ASSERT_TRUE(run_until([&] { return output->all_closed(); }));
    EXPECT_LE(output->writes_since(cleared_at), 1u);
    // Longer than the 20 ms start pulse, which leaves time for "next" to begin if the clearing had
    // missed it.
    run_for(100ms);
    EXPECT_EQ(output->streams().size(), 1u);
    EXPECT_EQ(count("start"), 1u);
}

TEST_F(PlayerTest, FailedEntriesEndSilentlyAndTheNextOnePlays) {
    make();
    player->add_audio(ns::to_bytes("not audio at all"), "garbage");
    player->add_audio({}, "empty");
    player->add_audio(tone(0.1), "good");
    player->start();
    ASSERT_TRUE(run_until([&] { return count("ended") == 3; }));
    EXPECT_EQ(names(), (std::vector<std::string>{"add", "add", "add", "start", "ended", "start", "ended",
                                                 "start", "ended"}));
    ASSERT_EQ(output->streams().size(), 1u);

    // A device that refuses the stream is the same: both notifications, no sound.
    output->fail_open = true;
    player->add_audio(tone(0.1), "refused");
    ASSERT_TRUE(run_until([&] { return count("ended") == 4; }));
    EXPECT_EQ(player->get_queue_count(), 0u);
}

TEST_F(PlayerTest, HooksThatThrowAreIgnored) {
    make();
    int calls = 0;
    auto bad = [&](const Json&) {
        ++calls;
        throw std::runtime_error("hook failed");
    };
    player->on_playback_add = bad;
    player->on_playback_start = bad;
    player->on_playback_ended = bad;
    EXPECT_EQ(player->add_audio(tone(0.1), "a"), 1);
    EXPECT_EQ(player->add_audio(tone(0.1), "b"), 2);
    player->start();
    // Two entries with three hooks each make six calls, so the worker went on after each
    // exception.
    ASSERT_TRUE(run_until([&] { return calls == 6; }));
    EXPECT_EQ(output->streams().size(), 2u);
    EXPECT_EQ(player->get_queue_count(), 0u);
}

TEST_F(PlayerTest, ShrinkingTheLimitDuringPlaybackLetsTheDroppedEntryFinish) {
    output->paced = true;
    make();
    const auto pcm = pbtest::ramp(4000);
    player->add_audio(pbtest::make_wav(pcm, 1, 8000), "playing");
    player->add_audio(tone(0.1), "dropped");
    player->add_audio(tone(0.1), "kept");
    player->start();
    ASSERT_TRUE(run_until([&] { return output->writes() >= 1; }));
    // Only the newest entry fits, so the playing entry 1 leaves the queue along with entry 2, yet
    // its sound is not cut off.
    player->set_max_queue_size(1);
    EXPECT_EQ(ids(player->get_queue_status()), (std::vector<std::int64_t>{3}));
    ASSERT_TRUE(run_until([&] { return count("ended") == 2; }));
    // Index 4 is the first ended event, after three adds and one start. Entry 1 is no longer in
    // the queue by then, so its end must leave entry 3 alone.
    EXPECT_EQ(ids(events[4].status), (std::vector<std::int64_t>{3}));  // nothing removed by bookkeeping
    const auto streams = output->streams();
    ASSERT_EQ(streams.size(), 2u);
    // Comparing all 8000 bytes shows that the dropped entry played to its last sample.
    EXPECT_EQ(streams[0].data, pbtest::as_bytes(pcm));
}

TEST_F(PlayerTest, CancelDuringTheStartPulseSkipsThePlayback) {
    // A long pulse gives a wide gap between the start event and the opening of the stream, in
    // which the cancellation has to land.
    periods.start_pulse = 200ms;
    make();
    player->add_audio(tone(0.1), "a");
    player->start();
    ASSERT_TRUE(run_until([&] { return count("start") == 1; }));
    EXPECT_TRUE(player->cancel_audio(1));
    // The ended event still comes, so a host that saw the start is also told of the end, although
    // no stream was opened.
    ASSERT_TRUE(run_until([&] { return count("ended") == 1; }));
    EXPECT_TRUE(output->streams().empty());
}

TEST_F(PlayerTest, PlaybackLongerThanTheCapEnds) {
    periods.playback_cap = 150ms;
    output->paced = true;
    make();
    player->add_audio(tone(2), "long");
    player->add_audio(tone(0.1), "next");
    player->start();
    ASSERT_TRUE(run_until([&] { return count("ended") == 2; }));
    const auto streams = output->streams();
    ASSERT_EQ(streams.size(), 2u);
    // 150 ms at 16000 bytes a second is about 2400 bytes; the bound of 8000, half a second, leaves
    // room for a slow machine.
    EXPECT_LT(streams[0].data.size(), 8000u);  // well under the 32000 bytes of the whole sound
    EXPECT_EQ(ids(events[3].status), (std::vector<std::int64_t>{2}));
}

// An hour of 8-channel 192 kHz silence: under a megabyte of FLAC, 11 GB of PCM. The entry is decoded
// on its playback thread as it is written: the loop answers while that thread holds its first piece
// (decoding all of it first would keep the loop busy for a minute), memory stays far below the
// whole PCM, and no more than the cap's worth is written, however fast the output takes it.
TEST_F(PlayerTest, AHugeEntryIsDecodedPieceByPieceOffTheLoop) {
    periods.playback_cap = 2s;
    make();
    // Seconds times rate times channels times bytes per sample, 6144000 bytes in all.
    const std::size_t cap_bytes = 2 * 192000 * 8 * 2;
    // Keeps the first write from finishing, so the playback thread is stuck there while the loop
    // is asked for the queue count.
    output->hold = true;
    // Start from a fresh peak, so that the check at the end measures this entry and not an earlier
    // test.
    pbtest::reset_peak_memory();
    const std::size_t before = pbtest::peak_memory();
    player->add_audio(pbtest::silent_flac(21094, 8, 192000), "an hour of silence");
    player->start();
    ASSERT_TRUE(run_until([&] { return output->writes() == 1; }, 20s));
    EXPECT_EQ(player->get_queue_count(), 1u);
    output->hold = false;
    ASSERT_TRUE(run_until([&] { return count("ended") == 1; }, 20s));
    const auto streams = output->streams();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].channels, 8);
    EXPECT_EQ(streams[0].rate, 192000);
    EXPECT_GT(streams[0].data.size(), 0u);
    EXPECT_LE(streams[0].data.size(), cap_bytes);
    // 256 shifted left by 20 is 256 MiB, far above what decoding in pieces needs and far below the
    // whole PCM.
    EXPECT_LT(pbtest::peak_memory() - before, std::size_t{256} << 20);
}

TEST_F(PlayerTest, StopClearsStartAndEndHooksAndPrintsOneLine) {
    output->paced = true;
    make();
    player->add_audio(tone(3), "long");
    player->add_audio(tone(0.1), "next");
    player->start();
    ASSERT_TRUE(run_until([&] { return output->writes() >= 2; }));
    const auto stopped_at = Clock::now();
    EXPECT_EQ(stop_player(), "[AsyncAudioPlayer] Stopped\n");
    // The worker has ended by then: its end bookkeeping for the entry it was playing is done.
    EXPECT_EQ(player->current_task_id, std::nullopt);
    // Entry 1 was removed by that bookkeeping and entry 2 stays queued: stopping ends playback but
    // does not clear the queue.
    EXPECT_EQ(ids(player->get_queue_status()), (std::vector<std::int64_t>{2}));
    ASSERT_TRUE(run_until([&] { return output->all_closed(); }));
    run_for(100ms);
    // No ended event appears, because stopping clears that hook before the worker finishes the
    // entry.
    EXPECT_EQ(names(), (std::vector<std::string>{"add", "add", "start"}));
    EXPECT_LE(output->writes_since(stopped_at), 1u);
    EXPECT_FALSE(player->on_playback_start);
    EXPECT_FALSE(player->on_playback_ended);
    EXPECT_EQ(player->add_audio(tone(0.1), "after"), 3);
    // The add hook survives the stop, unlike the other two.
    EXPECT_EQ(count("add"), 3u);

    // Starting again runs a fresh worker.
    player->start();
    // One stream from before the stop plus the two entries still queued, 2 and 3.
    ASSERT_TRUE(run_until([&] { return output->streams().size() == 3; }));
}

// Stopped while it waits, idle or in the start pulse, the worker ends at that wait without end
// bookkeeping; a worker started afterwards takes the entry that was left at the head.
TEST_F(PlayerTest, StopEndsTheWorkerAtItsWaitWithoutBookkeeping) {
    periods.start_pulse = 200ms;
    make();
    player->start();
    // Lets the worker reach its wait on the empty queue before it is stopped.
    run_for(20ms);
    EXPECT_EQ(stop_player(), "[AsyncAudioPlayer] Stopped\n");

    hook_all();
    player->add_audio(tone(0.1), "a");
    player->start();
    ASSERT_TRUE(run_until([&] { return count("start") == 1; }));
    stop_player();
    // Ending at the wait leaves the state as the start set it: the entry is still current and
    // still at the head, and no stream was opened.
    EXPECT_EQ(player->current_task_id, 1);
    EXPECT_EQ(ids(player->get_queue_status()), (std::vector<std::int64_t>{1}));
    EXPECT_TRUE(output->streams().empty());

    hook_all();
    player->start();
    ASSERT_TRUE(run_until([&] { return count("ended") == 1; }));
    EXPECT_EQ(output->streams().size(), 1u);
    EXPECT_EQ(player->get_queue_count(), 0u);
}

// --- devices ---

std::string sid(int api, const std::string& name) {
    return ns::sha1_hex(std::to_string(api) + "-" + name).substr(0, 16);
}

class PlayerDeviceTest : public PlayerTest {
protected:
    void SetUp() override {
        devices->devices = {
            {"speakers", 0, 2, false},          // 0
            {"no outputs", 0, 0, false},        // 1
            {"text two", 0, Json("2"), false},  // 2
            {"text word", 0, Json("two"), false},
            {"missing", 0, Json(), false},  // 4
            {"refuses", 0, 2, true},        // 5
            {"twin", 1, 2, false},          // 6
            {"twin", 1, 6, false},          // 7
        };
    }
};

TEST_F(PlayerDeviceTest, StableIdsAreShortSha1OfHostApiAndName) {
    // A fixed value, so a change of the hash or its input format is noticed even if the sid()
    // helper changes along with the player.
    EXPECT_EQ(ns::AsyncAudioPlayer::_generate_stable_device_id(0, "default"), "d644877a33f0b250");
    EXPECT_EQ(ns::AsyncAudioPlayer::_generate_stable_device_id(2, "Lautsprecher (Realtek®)"),
              ns::sha1_hex("2-Lautsprecher (Realtek®)").substr(0, 16));
}

TEST_F(PlayerDeviceTest, OnlyUsableDevicesAreListedAndMapped) {
    make();
    const Json list = player->list_audio_devices();
    EXPECT_EQ(ns::to_wire(list[0]), R"({"device_id": ")" + sid(0, "speakers") +
                                        R"(", "name": "speakers", "index": 0, "max_output_channels": 2})");
    std::vector<int> indices;
    for (auto& d : list) indices.push_back(d["index"].get<int>());
    EXPECT_EQ(indices, (std::vector<int>{0, 2, 6, 7}));
    EXPECT_EQ(list[1]["max_output_channels"], 2);  // the text "2" becomes a number
    EXPECT_EQ(list[2]["device_id"], list[3]["device_id"]);

    EXPECT_EQ(
        player->_device_stable_id_map,
        (std::map<std::string, int>{{sid(0, "speakers"), 0}, {sid(0, "text two"), 2}, {sid(1, "twin"), 7}}));
    for (auto name : {"no outputs", "text word", "missing", "refuses"})
        EXPECT_FALSE(player->set_default_device(sid(0, name))) << name;
    EXPECT_TRUE(player->is_valid_output_device(0));
    EXPECT_FALSE(player->is_valid_output_device(5));
    EXPECT_FALSE(player->is_valid_output_device(42));
}

TEST_F(PlayerDeviceTest, ChoosingValidatingAndRefreshing) {
    make();
    const std::string twin = sid(1, "twin");
    EXPECT_EQ(player->get_default_device(), std::nullopt);
    EXPECT_FALSE(player->set_default_device("0123456789abcdef"));
    // An id has to be text; the number 7 is refused although a device has that index.
    EXPECT_FALSE(player->set_default_device(Json(7)));
    EXPECT_FALSE(player->is_valid_device(Json(7)));
    EXPECT_TRUE(player->set_default_device(twin));
    // A refused choice leaves the earlier one in place.
    EXPECT_FALSE(player->set_default_device("0123456789abcdef"));
    EXPECT_EQ(player->get_default_device(), twin);
    EXPECT_TRUE(player->is_valid_device(twin));

    // A new device is listed at once but can be chosen only after a refresh.
    devices->devices.push_back({"usb", 0, 2, false});
    EXPECT_EQ(player->list_audio_devices().back()["name"], "usb");
    EXPECT_FALSE(player->is_valid_device(sid(0, "usb")));
    // Listing reads the devices afresh but leaves the id map alone; refreshing rebuilds the map
    // that the validity checks use.
    player->refresh_devices();
    EXPECT_TRUE(player->is_valid_device(sid(0, "usb")));
    EXPECT_EQ(player->get_default_device(), twin);

    // Null is accepted as a choice and returns the player to no particular device.
    EXPECT_TRUE(player->set_default_device(nullptr));
    EXPECT_EQ(player->get_default_device(), std::nullopt);
}

TEST_F(PlayerDeviceTest, PlaybackUsesTheChosenDeviceAndFallsBackWhenItIsGone) {
    make();
    ASSERT_TRUE(player->set_default_device(sid(1, "twin")));
    player->add_audio(tone(0.1), "on twin");
    player->start();
    ASSERT_TRUE(run_until([&] { return count("ended") == 1; }));

    devices->devices.resize(6);  // both twins unplugged
    player->refresh_devices();
    EXPECT_FALSE(player->is_valid_device(sid(1, "twin")));
    // The chosen id is kept although it can no longer be resolved, so playback has to deal with
    // that when it opens a stream.
    EXPECT_EQ(player->get_default_device(), sid(1, "twin"));
    player->add_audio(tone(0.1), "on default");
    ASSERT_TRUE(run_until([&] { return count("ended") == 2; }));

    const auto streams = output->streams();
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].device, 7);
    // An empty device leaves the choice to the output, whereas the first stream was opened on
    // index 7.
    EXPECT_EQ(streams[1].device, std::nullopt);
}

TEST_F(PlayerDeviceTest, EnumerationFailuresPropagateAndKeepWhatWasFound) {
    make();
    // The failure strikes halfway through the list, at the first twin.
    devices->fail_info_at = 6;
    EXPECT_THROW(player->refresh_devices(), ns::Error);
    // The map had three entries before; the refresh replaces them as it goes and does not restore
    // them after a failure.
    EXPECT_EQ(player->_device_stable_id_map.size(), 2u);  // speakers and text two, found before index 6
    devices->fail_init = true;
    try {
        player->list_audio_devices();
        ADD_FAILURE();
    } catch (const ns::Error& e) {
        EXPECT_STREQ(e.what(), "Unanticipated host error");
    }
    // This check answers false when the devices cannot be read, while listing and refreshing
    // throw.
    EXPECT_FALSE(player->is_valid_output_device(0));
    EXPECT_EQ(player->_device_stable_id_map.size(), 2u);
}

// The service plays at most five minutes of an entry; the test below runs the same path, on a
// paced output, with the cap shortened.
TEST(PlayerPeriods, TheServiceCapsPlaybackAtFiveMinutes) {
    EXPECT_EQ(ns::PlayerPeriods{}.playback_cap, 300s);
}

TEST_F(PlayerTest, PlaybackStopsAtTheCap) {
    periods.playback_cap = 400ms;
    output->paced = true;
    make();
    player->add_audio(tone(5), "longer than the cap");
    player->start();
    Clock::time_point started, ended;
    player->on_playback_start = [&](const Json&) { started = Clock::now(); };
    player->on_playback_ended = [&](const Json&) { ended = Clock::now(); };
    ASSERT_TRUE(run_until([&] { return ended != Clock::time_point{}; }, 10s));
    const double seconds = std::chrono::duration<double>(ended - started).count();
    EXPECT_GE(seconds, 0.4);
    EXPECT_LT(seconds, 3.0);  // well before the sound's end
    EXPECT_EQ(player->get_queue_count(), 0u);
    const auto streams = output->streams();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_LT(streams[0].data.size(), 16000u);  // under a second of the five
}

}  // namespace
