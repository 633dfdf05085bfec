/*
 * Checks how text becomes speech while it is still arriving: the sentence cutter by itself, the
 * speak service against a fake speech server, and the client for a custom speech server with its
 * marks header. In the service tests a request goes in through speak(), the service hands an
 * AudioFeed to a callback standing in for the playback queue, and the test then acts as the player
 * by taking from that feed or abandoning it. The service's coroutines share one io_context that
 * moves on only while a test pumps it, so the order of pumping, taking and appending decides what
 * each check sees.
 */
#include "speech/speak_service.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/errors.hpp"
#include "link/stdout_capture.hpp"
#include "speech/cache_files.hpp"
#include "speech/custom_tts_client.hpp"
#include "speech/sentence_cutter.hpp"
#include "speech/speech_marks.hpp"
#include "support/fake_edge.hpp"
#include "support/run_sync.hpp"
#include "support/run_until.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using namespace ns;
using namespace ns::testing;
namespace fs = std::filesystem;

namespace {

// The expected refusal when no synthesis permit is free. It is compared as a whole string, so it
// has to match the service's text byte for byte.
constexpr const char* kBusy = "并发请求超出限制，无法处理新的 TTS 请求。";

// Feeds each case to a fresh cutter piece by piece and compares what comes out after every
// arrival, so a sentence given too early fails as surely as one given too late.
TEST(SentenceCutter, CutsAtSentenceEndsAsTheTextArrives) {
    // Spelled as three bytes so that a case below can deliver the character one byte at a time.
    const std::string wide_stop = "\xE3\x80\x82";  // 。
    const struct Case {
        const char* name;
        std::vector<std::string> arrivals;
        // Needs one entry for each arrival, an empty list where nothing is complete yet, because
        // the loop below indexes it by arrival.
        std::vector<std::vector<std::string>> after_each;  // what take() gives after each arrival
        std::vector<std::string> at_end;
        // Counted in bytes, not characters. With 10, "你好你好你好" (3 bytes each) is cut after three
        // characters, 9 bytes, since a fourth would make 12; "aaaa bbbb cccc" is cut at the space
        // that is its tenth byte.
        std::size_t limit = 4096;
    } cases[] = {
        {"English ends", {"One. Two! Three? Four; five"}, {{"One.", "Two!", "Three?", "Four;"}}, {"five"}},
        {"Chinese ends", {"你好。世界！真的？是；还有"}, {{"你好。", "世界！", "真的？", "是；"}}, {"还有"}},
        {"a line break ends one", {"first line\nsecond"}, {{"first line"}}, {"second"}},
        {"a '.' last waits for what follows it", {"Pi is 3.", "14. Yes"}, {{}, {"Pi is 3.14."}}, {"Yes"}},
        {"a '.' last ends one at the end", {"The end."}, {{}}, {"The end."}},
        {"'.' then the space in the next piece", {"Done.", " Next."}, {{}, {"Done."}}, {"Next."}},
        {"a character split between pieces",
         {"你好" + wide_stop.substr(0, 1), wide_stop.substr(1, 1), wide_stop.substr(2) + "再见"},
         {{}, {}, {"你好。"}},
         {"再见"}},
        {"blank sentences are left out", {"\n\n  \nA.\n"}, {{"A."}}, {}},
        {"a long run is cut at its last space within the limit",
         {"aaaa bbbb cccc"},
         {{"aaaa bbbb"}},
         {"cccc"},
         10},
        {"a run without spaces at a character boundary", {"你好你好你好"}, {{"你好你"}}, {"好你好"}, 10},
        {"an end beyond the limit", {"abcdefghijklmno."}, {{"abcdefghij"}}, {"klmno."}, 10},
    };
    for (const auto& c : cases) {
        SentenceCutter cutter(c.limit);
        for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
            cutter.add(c.arrivals[i]);
            EXPECT_EQ(cutter.take(), c.after_each[i]) << c.name << " after " << i;
        }
        // finish() gives up the text still waiting for an end, such as a last '.' whose next
        // character never came, and must leave the cutter empty.
        EXPECT_EQ(cutter.finish(), c.at_end) << c.name;
        EXPECT_TRUE(cutter.empty()) << c.name;
    }
}

// What a player made of a feed: each segment's bytes and marks, in order.
struct Played {
    std::vector<std::string> segments;
    std::vector<SpeechMark> marks;  // offsets as the feed gave them (from each segment's start)
    // Runs parallel to marks: entry i is the segment that marks[i] came with, which its offset
    // needs to mean anything.
    std::vector<std::size_t> mark_segments;
    // False when the feed did not reach its end within the time play_out() allows.
    bool ended = false;
};

// Sets up the service with a fake speech server, a temporary cache and a fake playback queue.
// Tests set the flags below before calling speak(), since the queue callback reads them when an
// entry is added.
struct SpeakTest : ::testing::Test {
    // Comes first so that the test certificate authority is in the environment before the server
    // and the client are built, and goes last.
    ScopedEnv trust{"SSL_CERT_FILE", TestCerts::get().ca};
    TempDir tmp;
    FakeEdge edge;
    asio::io_context io;
    std::unique_ptr<TtsService> tts;
    std::unique_ptr<SpeakService> speak;
    std::vector<std::shared_ptr<AudioFeed>> feeds;
    std::vector<Json> failures;  // speak_failed data
    bool queue_full = false;
    bool let_go_at_once = false;  // the player lets go of each entry as it is added
    // The service learns that the player let go only this long after it did (its hook waits
    // behind the loop's other work), as when audio arrives between the two.
    std::chrono::milliseconds hook_late{0};

    SpeakTest() {
        // The argument runs from 10 to 16 with the text's length, so different pieces can have
        // audio of different lengths and a wrong offset or order shows up.
        edge.set_audio([](const std::string& text) { return silent_mp3(10 + text.size() % 7); });
        edge.word_metadata = true;
        TtsSettings s;
        s.edge_wss_url = edge.wss_url();
        s.edge_voices_url = edge.voices_url();
        s.temp_dir = tmp.path;
        tts = std::make_unique<TtsService>(s);
        // The directory has to exist before anything is listed: cache_listing() iterates over it,
        // and a directory iterator throws for a missing path.
        tts->create_cache_dir();
        speak = std::make_unique<SpeakService>(
            *tts, io.get_executor(),
            [this](std::shared_ptr<AudioFeed> feed, std::string) -> std::optional<std::int64_t> {
                // No id means the queue refused the entry; the feed is dropped here and never
                // reaches feeds.
                if (queue_full) return std::nullopt;
                if (hook_late > 0ms) {
                    // The capture moves the service's own hook out before the wrapper takes its
                    // place, so the wrapper calls the first hook and not itself.
                    feed->on_abandoned = [this, hook = std::move(feed->on_abandoned)] {
                        // The handler holds the timer too; without that shared pointer the timer
                        // would be destroyed on return and its wait cancelled.
                        auto timer = std::make_shared<asio::steady_timer>(io, hook_late);
                        timer->async_wait([timer, hook](auto) { hook(); });
                    };
                }
                // Happens before the id is returned, so the service has a feed already let go when
                // it learns the entry's number. It comes after the wrapping above, so hook_late
                // would apply here as well.
                if (let_go_at_once) feed->abandon();
                feeds.push_back(std::move(feed));
                // Ids count from 1 in the order of adding, so entry n is feeds[n - 1].
                return static_cast<std::int64_t>(feeds.size());
            },
            [this](const char* event, Json data) {
                EXPECT_STREQ(event, "speak_failed");
                failures.push_back(std::move(data));
            });
    }
    ~SpeakTest() override {
        // The stop is a coroutine and needs the loop pumped, so it has to finish while io and the
        // service both still exist.
        run(speak->stop());
        // The service's callbacks refer to feeds and failures, which are declared after it and
        // would be destroyed before it; resetting it here keeps the service from outliving them.
        speak.reset();
    }

    // Pumps the test's loop until the coroutine is done, then passes its exception or its result
    // on to the caller as a plain call would.
    template <class T>
    T run(awaitable<T> body) {
        auto task = spawn(io.get_executor(), std::move(body));
        EXPECT_TRUE(run_until(
            io, [&] { return task.done(); }, 10s));
        if (auto e = task.exception()) std::rethrow_exception(e);
        if constexpr (!std::is_void_v<T>) {
            // An optional lets T be a type without a default constructor; the joining coroutine
            // fills it in.
            std::optional<T> out;
            // The task and the target are parameters, not captures: parameters are kept in the
            // coroutine's frame, while captures would go with the temporary lambda at the end of
            // this statement.
            auto grab = spawn(io.get_executor(), [](Task<T> t, std::optional<T>* o) -> awaitable<void> {
                o->emplace(co_await t.join());
            }(task, &out));
            run_until(
                io, [&] { return grab.done(); }, 1s);
            return std::move(*out);
        }
    }

    // A speak's failure text, or "" when it replied.
    std::string failure_of(Json request) {
        // Only a thrown error gives text. A request refused by a full queue replies with no id and
        // so gives "" as well.
        try {
            run(speak->speak(std::move(request)));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    // Takes everything from the feed as a player would, until it ends.
    Played play_out(AudioFeed& feed) {
        Played p;
        std::atomic<bool> stop{false};
        const bool ended = run_until(
            io,
            [&] {
                // Takes without waiting, because this thread also runs the loop that produces the
                // audio; blocking here would hold up the synthesis it waits for.
                auto piece = feed.take(stop, 0ms);
                // Segment numbers count from 0, so a piece of segment 2 needs three places, even
                // if it carries marks and no bytes.
                if (p.segments.size() <= piece.segment) p.segments.resize(piece.segment + 1);
                p.segments[piece.segment] += piece.bytes;
                for (auto& m : piece.marks) {
                    p.marks.push_back(std::move(m));
                    p.mark_segments.push_back(piece.segment);
                }
                return piece.feed_end;
            },
            10s);
        p.ended = ended;
        // The last piece may name a segment that got no audio. If segments 0 and 1 had bytes and
        // the end came as segment 2, the resize made a third, empty place, which is dropped so
        // that counts mean segments heard.
        if (!p.segments.empty() && p.segments.back().empty()) p.segments.pop_back();
        return p;
    }

    // Builds the key from a config with nothing but the text set, so it finds entries of requests
    // that left the other fields at their defaults.
    std::string cache_file(const std::string& text, const char* suffix) {
        TTSAudioConfig c;
        c.text = text;
        return tmp.path + "/tts_cache/" + TtsService::_generate_cache_key(c) + suffix;
    }
    // A file that cannot be opened reads as "", so comparing with content that is not empty also
    // proves that the file is there.
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Lists every entry, whatever its suffix, so an empty result rules out leftover temporaries as
    // well as stored audio and marks. Sorted because directory order is unspecified.
    std::vector<std::string> cache_listing() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(tmp.path + "/tts_cache"))
            names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    // The marks the fake announces for a piece, as the entry stores them (ms, un-escaped).
    std::vector<SpeechMark> marks_of_piece(const std::string& piece, std::int64_t shift_ms) {
        // The fake counts 10000 units to a millisecond, and adding 5000 rounds to the nearest:
        // 1234567 becomes 123 and 1235000 becomes 124. The shift moves the offset but not the
        // duration.
        std::vector<SpeechMark> out;
        for (const auto& w : edge.words_of(piece))
            out.push_back(
                {"word", w.text, (w.offset + 5000) / 10000 + shift_ms, (w.duration + 5000) / 10000});
        return out;
    }
};

Json request(const std::string& text) { return Json{{"text", text}}; }

// Three pieces: each a line under the 4096-byte limit.
std::string long_text() {
    std::string text;
    for (int line = 0; line < 3; ++line) {
        std::string words;
        // Stops at the first word that brings the line to 3000 bytes or more. Two such lines
        // exceed 4096 together, so they cannot share a piece, and the line number in each word
        // keeps the pieces distinct.
        for (int w = 0; words.size() < 3000; ++w)
            words += "w" + std::to_string(line) + "x" + std::to_string(w) + " ";
        text += words + "\n";
    }
    return text;
}

TEST_F(SpeakTest, RepliesBeforeTheAudioPlaysEachPieceAsASegmentAndStoresTheWhole) {
    // Holds the audio back long enough for the reply to be seen with the feed still empty.
    edge.first_audio_delay_ms = 100;
    const std::string text = long_text();
    const auto id = run(speak->speak(request(text)));
    ASSERT_EQ(id, 1);
    ASSERT_EQ(feeds.size(), 1u);
    EXPECT_FALSE(feeds[0]->ready());  // the reply came before any audio
    const Played played = play_out(*feeds[0]);
    ASSERT_TRUE(played.ended);
    const auto reqs = edge.requests();
    ASSERT_EQ(reqs.size(), 3u);
    ASSERT_EQ(played.segments.size(), 3u);
    std::string whole;
    std::vector<SpeechMark> stored;
    std::int64_t shift = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string audio = edge.audio_for(reqs[i].text);
        EXPECT_EQ(played.segments[i], audio) << i;
        whole += audio;
        for (auto& m : marks_of_piece(reqs[i].text, shift)) stored.push_back(m);
        // A frame is 144 bytes and lasts 24 ms, so 13 frames, 1872 bytes, move the next piece's
        // marks by 312 ms.
        shift += static_cast<std::int64_t>(audio.size() / 144 * 24);
    }
    // The feed's marks count from their own segment; the stored ones from the start of the whole.
    ASSERT_EQ(played.marks.size(), stored.size());
    EXPECT_EQ(played.mark_segments.back(), 2u);
    // After the loop shift covers all three pieces; taking off the third one's length leaves the
    // point where the third begins, which is what separates a segment offset from a stored one.
    EXPECT_EQ(played.marks.back().offset_ms + shift -
                  static_cast<std::int64_t>(edge.audio_for(reqs[2].text).size() / 144 * 24),
              stored.back().offset_ms);
    // The feed can end before the service is done with the entry, so the files are read only once
    // nothing is active.
    run_until(
        io, [&] { return speak->active() == 0; }, 5s);
    EXPECT_EQ(read(cache_file(text, ".wav")), whole);
    EXPECT_EQ(marks_from_text(read(cache_file(text, ".marks.json"))), stored);
    EXPECT_EQ(tts->semaphore.available(), kSynthesisPermits);

    // "play" and "ttsMarks" hit it: nothing is synthesized again.
    TTSAudioConfig c;
    // Same text and default fields as the request above, hence the same cache key.
    c.text = text;
    Bytes queued;
    const auto played_id =
        run(tts->play_text_audio(c, [&](Bytes audio, std::string) -> std::optional<std::int64_t> {
            queued = std::move(audio);
            return 7;
        }));
    EXPECT_EQ(played_id, 7);
    EXPECT_EQ(to_string(queued), whole);
    EXPECT_EQ(run(speak->tts_marks(request(text))), marks_to_json(stored));
    EXPECT_EQ(edge.requests().size(), 3u);
    EXPECT_EQ(edge.problems(), std::vector<std::string>{});
}

// What waits unplayed is bounded by segments, not by the text: a player that takes nothing holds
// the synthesis at two pieces, and each piece it takes whole lets one more be asked for.
TEST_F(SpeakTest, TheSynthesisStaysTwoPiecesAheadOfWhatPlays) {
    std::string text;
    // Six lines of 3000 bytes, each too long to share a piece with its neighbour, so one request
    // is expected for each line.
    for (int line = 0; line < 6; ++line) text += std::string(3000, static_cast<char>('a' + line)) + "\n";
    ASSERT_EQ(run(speak->speak(request(text))), 1);
    // An io_context that has stopped or run out of work returns at once from run_for() until it is
    // restarted.
    io.restart();
    // Time enough for a third request to show itself if nothing held it back.
    io.run_for(300ms);
    EXPECT_EQ(edge.requests().size(), kSegmentsAhead);
    std::atomic<bool> stop{false};
    // Each poll takes one more piece until the first segment is finished; taking part of a segment
    // is not what frees a place.
    ASSERT_TRUE(run_until(
        io, [&] { return feeds[0]->take(stop, 0ms).segment_end; }, 5s));
    ASSERT_TRUE(run_until(
        io, [&] { return edge.requests().size() == kSegmentsAhead + 1; }, 5s));
    io.restart();
    io.run_for(200ms);
    EXPECT_EQ(edge.requests().size(), kSegmentsAhead + 1);
    EXPECT_TRUE(play_out(*feeds[0]).ended);
    EXPECT_EQ(edge.requests().size(), 6u);
}

TEST_F(SpeakTest, ACachedTextPlaysAtOnceWithItsMarksAndNeedsNoPermit) {
    // Stored by "ttsMarks", which synthesizes as "ttsGenerate" does.
    const Json marks = run(speak->tts_marks(request("cached words here")));
    EXPECT_EQ(marks, marks_to_json(marks_of_piece("cached words here", 0)));
    ASSERT_EQ(edge.requests().size(), 1u);
    // With every permit taken, the reply below can succeed only if a cached text asks for none.
    for (std::size_t i = 0; i < kSynthesisPermits; ++i) ASSERT_TRUE(tts->semaphore.try_acquire());
    EXPECT_EQ(run(speak->speak(request("cached words here"))), 1);
    ASSERT_EQ(feeds.size(), 1u);
    EXPECT_TRUE(feeds[0]->closed());  // all of it there before the reply
    const Played played = play_out(*feeds[0]);
    EXPECT_EQ(played.segments, std::vector<std::string>{edge.audio_for("cached words here")});
    EXPECT_EQ(marks_to_json(played.marks), marks);
    EXPECT_EQ(edge.requests().size(), 1u);
    // A miss needs one.
    EXPECT_EQ(failure_of(request("not cached")), kBusy);
    for (std::size_t i = 0; i < kSynthesisPermits; ++i) tts->semaphore.release();
}

// Bad requests fail with an error, while a full queue is an ordinary reply without an id. Neither
// may keep a permit, an active entry or a request to the server.
TEST_F(SpeakTest, RequestsAreCheckedAsPlaysAreAndAFullQueueKeepsNothing) {
    EXPECT_EQ(failure_of(Json{{"text", "x"}, {"open", 1}}), "TTSAudioConfig open must be a boolean, not 1");
    EXPECT_EQ(failure_of(Json{{"text", 5}}), "TTSAudioConfig text must be a string, not 5");
    // The fields play knows come first, as they would for it.
    EXPECT_EQ(failure_of(Json{{"text", 5}, {"open", "x"}}), "TTSAudioConfig text must be a string, not 5");
    EXPECT_EQ(failure_of(request("")), "Text cannot be empty.");
    EXPECT_EQ(tts->semaphore.available(), kSynthesisPermits);
    queue_full = true;
    EXPECT_EQ(run(speak->speak(request("no room"))), std::nullopt);
    // Empty text is accepted for an open entry, since more can follow; the same text was refused
    // above for a closed one.
    EXPECT_EQ(run(speak->speak(Json{{"text", ""}, {"open", true}})), std::nullopt);
    EXPECT_EQ(tts->semaphore.available(), kSynthesisPermits);
    EXPECT_EQ(speak->active(), 0u);
    EXPECT_EQ(edge.requests().size(), 0u);
}

TEST_F(SpeakTest, AFailureMidTextEndsTheEntryWithWhatArrivedAndStoresNothing) {
    // The first request is answered properly and the next gets no audio, so the failure falls on
    // the second of three pieces.
    edge.good_requests = 1;
    edge.mode = FakeEdge::Mode::no_audio;
    const std::string text = long_text();
    ASSERT_EQ(run(speak->speak(request(text))), 1);
    const Played played = play_out(*feeds[0]);
    EXPECT_TRUE(played.ended);
    ASSERT_EQ(played.segments.size(), 1u);
    EXPECT_EQ(played.segments[0], edge.audio_for(edge.requests()[0].text));
    // The same failure is told twice: on the feed, for whoever plays it, and as an event carrying
    // the entry's id.
    EXPECT_EQ(feeds[0]->failure(), "No audio was received from the speech service");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0],
              (Json{{"task_id", 1}, {"error", "No audio was received from the speech service"}}));
    run_until(
        io, [&] { return speak->active() == 0; }, 5s);
    // The temporary goes on the store's threads, after the writes queued before it.
    EXPECT_TRUE(run_until(
        io, [&] { return cache_listing().empty(); }, 5s));
    EXPECT_EQ(tts->semaphore.available(), kSynthesisPermits);
}

TEST_F(SpeakTest, LettingGoStopsTheSynthesisClosesItsConnectionAndStoresNothing) {
    edge.set_audio([](const std::string&) { return silent_mp3(400); });
    edge.frame_bytes = 144;
    edge.frame_delay_ms = 5;  // about three seconds of frames
    ASSERT_EQ(run(speak->speak(request("stopped half way"))), 1);
    std::atomic<bool> stop{false};
    // Waits for the first bytes, so that letting go falls in the middle of a turn and not before
    // it.
    ASSERT_TRUE(run_until(
        io, [&] { return !feeds[0]->take(stop, 0ms).bytes.empty(); }, 5s));
    feeds[0]->abandon();  // as the player does for "cancel", "clearQueue" or the link's end
    EXPECT_TRUE(run_until(
        io, [&] { return speak->active() == 0; }, 5s));
    // The server saw its turn broken off, which shows that the connection was closed and not just
    // ignored until the audio ran out.
    EXPECT_TRUE(run_until(
        io, [&] { return edge.cut_turns() == 1; }, 5s));
    EXPECT_EQ(tts->semaphore.available(), kSynthesisPermits);
    EXPECT_EQ(failures.size(), 0u);
    EXPECT_TRUE(run_until(
        io, [&] { return cache_listing().empty(); }, 5s));
}

TEST_F(SpeakTest, AnOpenEntrySpeaksEachSentenceAsItIsComplete) {
    // "Hello world." is complete because a space follows its '.', while "This" stays behind until
    // the next append finishes its sentence.
    const auto id = run(speak->speak(Json{{"text", "Hello world. This"}, {"open", true}}));
    ASSERT_EQ(id, 1);
    ASSERT_TRUE(run_until(
        io, [&] { return edge.requests().size() == 1; }, 5s));
    EXPECT_EQ(edge.requests()[0].text, "Hello world.");
    EXPECT_TRUE(speak->speak_append(1, " is a test. 你好"));
    ASSERT_TRUE(run_until(
        io, [&] { return edge.requests().size() == 2; }, 5s));
    // Joins the waiting "你好". Neither has a sentence end, so speak_end() is what sends "你好世界" as
    // the last piece.
    EXPECT_TRUE(speak->speak_append(1, "世界"));
    EXPECT_TRUE(speak->speak_end(1));
    // Once ended, an entry refuses text and a second end by returning false, as an unknown id
    // does; none of these throws.
    EXPECT_FALSE(speak->speak_append(1, "too late"));
    EXPECT_FALSE(speak->speak_end(1));
    EXPECT_FALSE(speak->speak_append(99, "unknown"));
    const Played played = play_out(*feeds[0]);
    EXPECT_TRUE(played.ended);
    std::vector<std::string> texts;
    for (const auto& r : edge.requests()) texts.push_back(r.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"Hello world.", "This is a test.", "你好世界"}));
    ASSERT_EQ(played.segments.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(played.segments[i], edge.audio_for(texts[i])) << i;
    run_until(
        io, [&] { return speak->active() == 0; }, 5s);
    EXPECT_FALSE(speak->speak_append(1, "ended"));
    // Never stored: its whole text was not known ahead.
    EXPECT_TRUE(run_until(
        io, [&] { return cache_listing().empty(); }, 5s));
    // A closed entry takes no text.
    ASSERT_EQ(run(speak->speak(request("closed."))), 2);
    EXPECT_FALSE(speak->speak_append(2, "more"));
    EXPECT_FALSE(speak->speak_end(2));
}

// A clear racing the add: the player lets go before the synthesis has had its first turn. The
// entry still leaves the service's map, its permit is returned, nothing is asked or stored.
TEST_F(SpeakTest, AnEntryLetGoBeforeItsSynthesisStartedLeavesNothingBehind) {
    let_go_at_once = true;
    // The reply still carries an id, as letting go is not a refusal by the queue.
    ASSERT_EQ(run(speak->speak(request("let go at once"))), 1);
    ASSERT_EQ(run(speak->speak(Json{{"text", "Open. And"}, {"open", true}})), 2);
    EXPECT_TRUE(run_until(
        io, [&] { return speak->active() == 0; }, 5s));
    EXPECT_FALSE(speak->speak_append(2, "more"));
    EXPECT_EQ(tts->semaphore.available(), kSynthesisPermits);
    // Keeps the loop going a little longer so that a late request would be counted below.
    io.restart();
    io.run_for(100ms);
    EXPECT_EQ(edge.requests().size(), 0u);
    EXPECT_TRUE(cache_listing().empty());
    EXPECT_EQ(failures.size(), 0u);
}

// The online service gives no audio for a text of punctuation alone; such a sentence of an open
// entry is not asked for, rather than failing the entry.
TEST_F(SpeakTest, AnOpenEntrySkipsSentencesWithNothingToSay) {
    // Gives audio for letters, digits and bytes above ASCII. The ellipsis is made of such bytes
    // too, so it is looked for separately and gets none; a request for it would fail the entry.
    edge.set_audio([](const std::string& text) {
        const bool speech = std::any_of(text.begin(), text.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || (c & 0x80);
        });
        return speech && text.find("\xE2\x80\xA6") == std::string::npos ? silent_mp3(10) : std::string();
    });
    ASSERT_EQ(run(speak->speak(Json{{"text", "First. ... "}, {"open", true}})), 1);
    EXPECT_TRUE(speak->speak_append(1, "\xE2\x80\xA6\xE2\x80\xA6\xE3\x80\x82 !? \n"));  // ……。
    EXPECT_TRUE(speak->speak_append(1, "Last"));
    EXPECT_TRUE(speak->speak_end(1));
    const Played played = play_out(*feeds[0]);
    EXPECT_TRUE(played.ended);
    EXPECT_EQ(feeds[0]->failure(), std::nullopt);
    EXPECT_EQ(failures.size(), 0u);
    std::vector<std::string> texts;
    for (const auto& r : edge.requests()) texts.push_back(r.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"First.", "Last"}));
    // Skipped sentences leave no empty segment between the two spoken ones.
    EXPECT_EQ(played.segments.size(), 2u);
    EXPECT_FALSE(has_speech(""));
    EXPECT_TRUE(has_speech("\xE4\xBD\xA0"));  // 你
    EXPECT_TRUE(has_speech("3"));
}

// Audio that arrives after the player let go, before the service has heard of it: the synthesis
// ends there as it does when told, with no failure left for nobody; an open entry takes no more
// text from then on.
TEST_F(SpeakTest, AudioArrivingAfterThePlayerLetGoEndsTheSynthesisQuietly) {
    edge.set_audio([](const std::string&) { return silent_mp3(400); });
    edge.frame_bytes = 144;
    edge.frame_delay_ms = 5;
    hook_late = 300ms;
    ASSERT_EQ(run(speak->speak(request("let go while it arrives"))), 1);
    // The line break completes the sentence at once, so this entry has audio on its way without
    // being ended.
    ASSERT_EQ(run(speak->speak(Json{{"text", "Open and arriving.\n"}, {"open", true}})), 2);
    std::atomic<bool> stop{false};
    bool arrived[2] = {false, false};
    ASSERT_TRUE(run_until(
        io,
        [&] {
            // The take comes first in the condition so that both feeds go on being emptied, while
            // the old value keeps a flag set once its audio was seen.
            for (int i = 0; i < 2; ++i) arrived[i] = !feeds[i]->take(stop, 0ms).bytes.empty() || arrived[i];
            return arrived[0] && arrived[1];
        },
        5s));
    // Pushes out what was logged earlier, so that the capture holds only what follows the letting
    // go.
    console::flush();
    ::testing::internal::CaptureStderr();
    feeds[0]->abandon();
    feeds[1]->abandon();
    // The loop has not run since abandon(), so the delayed hook cannot have told the service yet;
    // the refusal must not depend on it.
    EXPECT_FALSE(speak->speak_append(2, "more"));
    EXPECT_FALSE(speak->speak_end(2));
    EXPECT_TRUE(run_until(
        io, [&] { return speak->active() == 0 && edge.cut_turns() == 2; }, 5s));
    io.restart();
    // Longer than the 300 ms delay, so the hooks fire here, after their entries have gone, and
    // must add neither output nor failures.
    io.run_for(400ms);  // the late hooks run
    console::flush();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(failures.size(), 0u);
    EXPECT_EQ(tts->semaphore.available(), kSynthesisPermits);
    EXPECT_TRUE(run_until(
        io, [&] { return cache_listing().empty(); }, 5s));
}

TEST_F(SpeakTest, AnOpenEntryThatGetsNothingEndsAfterTheLimit) {
    speak->open_limit = 150ms;
    ASSERT_EQ(run(speak->speak(Json{{"text", "One. Two"}, {"open", true}})), 1);
    ASSERT_TRUE(run_until(
        io, [&] { return edge.requests().size() == 1; }, 5s));
    // Text keeps it open: the limit counts from the last.
    for (int i = 0; i < 3; ++i) {
        // Three waits of 80 ms make 240 ms, more than the limit of 150, yet each is shorter than
        // it; the entry survives only if every append starts the count again.
        io.restart();
        io.run_for(80ms);
        ASSERT_TRUE(speak->speak_append(1, " more")) << i;
    }
    // speak_end() is never called: the limit ends the entry, and the text still waiting is spoken
    // first.
    const Played played = play_out(*feeds[0]);
    EXPECT_TRUE(played.ended);
    EXPECT_EQ(edge.requests().back().text, "Two more more more");
    EXPECT_FALSE(speak->speak_append(1, "late"));
}

TEST_F(SpeakTest, OpenSentencesWaitForAPermit) {
    for (std::size_t i = 0; i < kSynthesisPermits - 1; ++i) ASSERT_TRUE(tts->semaphore.try_acquire());
    ASSERT_EQ(run(speak->speak(Json{{"text", ""}, {"open", true}})), 1);
    // Succeeds because the open entry holds no permit while it has nothing to synthesize.
    ASSERT_TRUE(tts->semaphore.try_acquire());  // the last one
    // A new request is refused at once when no permit is free, whereas the entry already open
    // waits for one with its next sentence.
    EXPECT_EQ(failure_of(Json{{"text", ""}, {"open", true}}), kBusy);
    EXPECT_TRUE(speak->speak_append(1, "Waits. "));
    io.restart();
    io.run_for(100ms);
    EXPECT_EQ(edge.requests().size(), 0u);
    tts->semaphore.release();
    ASSERT_TRUE(run_until(
        io, [&] { return edge.requests().size() == 1; }, 5s));
    EXPECT_TRUE(speak->speak_end(1));
    EXPECT_TRUE(play_out(*feeds[0]).ended);
    // One of the permits taken was released above to let the sentence through; these are the rest.
    for (std::size_t i = 0; i < kSynthesisPermits - 1; ++i) tts->semaphore.release();
}

}  // namespace

namespace {

// The custom-server extension as the client reads it: asked for on every request, a valid header
// passed on before the audio, a malformed one said once and the audio kept.
TEST(CustomServerMarks, AskedForAndTakenOnlyWhenWellFormed) {
    // Guards header and asked, which the server's handler uses while the test changes the header
    // between posts.
    std::mutex mutex;
    std::vector<std::string> asked;
    std::string header = R"([{"type":"word","text":"\u4f60","offset_ms":5,"duration_ms":20}])";
    auto server = TestServer::http(false, [&](HttpPeer& p) {
        std::string answer;
        {
            std::lock_guard lock(mutex);
            asked.push_back(net::find_header(p.headers, "X-Speech-Marks").value_or("<none>"));
            answer = header;
        }
        p.respond(200, "RIFFaudio", {{"X-Speech-Marks", answer}});
    });
    struct Got {
        std::vector<std::string> events;
    };
    // Sends one request and records the sink's calls in order, so that the tests can see marks
    // come before audio.
    const auto post = [&] {
        Got got;
        AudioSink sink([&](std::string_view chunk) { got.events.push_back("audio " + std::string(chunk)); });
        sink.marks = [&](std::vector<SpeechMark> marks) {
            for (const auto& m : marks)
                got.events.push_back("mark " + m.text + "@" + std::to_string(m.offset_ms));
        };
        sink.piece_end = [&] { got.events.push_back("end"); };
        run_sync(custom_tts_post(server->base_url(), "", Json{{"text", "x"}}, sink));
        return got.events;
    };
    EXPECT_EQ(post(), (std::vector<std::string>{"mark 你@5", "audio RIFFaudio", "end"}));
    // A long text's marks fill a header far past the HTTP client's usual 8 KiB head.
    std::vector<SpeechMark> many;
    for (int i = 0; i < 800; ++i) many.push_back({"word", "w" + std::to_string(i), i * 10, 10});
    {
        std::lock_guard lock(mutex);
        header = marks_to_text(many);
    }
    ASSERT_GT(header.size(), 40'000u);
    const auto long_one = post();
    // 800 marks, then the audio and the end, 802 events. The last mark is at index 799 with offset
    // 799 * 10 = 7990.
    ASSERT_EQ(long_one.size(), many.size() + 2);
    EXPECT_EQ(long_one[799], "mark w799@7990");
    test::StdoutCapture out;
    // The first is valid JSON without the needed fields, the second is not JSON at all; both lose
    // the marks but keep the audio.
    for (const char* bad : {"[{\"type\":\"word\"}]", "not json"}) {
        {
            std::lock_guard lock(mutex);
            header = bad;
        }
        EXPECT_EQ(post(), (std::vector<std::string>{"audio RIFFaudio", "end"})) << bad;
    }
    // Two bad answers, one line of output: the second is passed over in silence.
    EXPECT_EQ(out.lines(),
              (std::vector<std::string>{
                  "Ignoring the speech server's malformed X-Speech-Marks header: marks must be a JSON "
                  "array of {\"type\", \"text\", \"offset_ms\", \"duration_ms\"}"}));
    // One entry for each of the four posts, so the request header was sent also after malformed
    // answers.
    EXPECT_EQ(asked, (std::vector<std::string>{"1", "1", "1", "1"}));
}

}  // namespace
