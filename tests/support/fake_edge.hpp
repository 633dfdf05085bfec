#pragma once
// A local stand-in for the online speech service (TLS WebSocket plus the voice-list GET) that
// checks every header, query parameter and message it receives, streams audio frames, and
// misbehaves on command. Used by the speech tests, the end-to-end tests and the benchmarks.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/test_peers.hpp"

namespace ns::testing {

// `n` silent MPEG-2 Layer III frames as the online service sends them (24 kHz mono, 24 ms each):
// real audio for a test whose durations or decoder count.
std::string silent_mp3(std::size_t n);

class FakeEdge {
public:
    // reject_403 refuses `rejections_left` requests, reject_every_403 all of them (a service that
    // no longer takes the client's version); both answer with the server's Date.
    enum class Mode { normal, no_audio, close_before_end, broken_frame, reject_403, reject_every_403, stall };

    struct Request {  // one synthesis request as the server read it
        std::string voice, rate, volume, pitch, text;
    };

    // The Edge version the client must present, in full ("143.0.3650.75").
    explicit FakeEdge(std::string chromium_version = "143.0.3650.75");
    ~FakeEdge();

    std::string wss_url() const;     // without query
    std::string voices_url() const;  // without query

    // The audio the fake sends for a piece of text: `audio_bytes` bytes derived from the text, or
    // what set_audio's function makes of it (real MP3 for a test that plays it).
    std::string audio_for(const std::string& text) const;
    void set_audio(std::function<std::string(const std::string& text)> make);

    // One word as the fake announces it in audio.metadata (text as it came in the SSML, so
    // still XML-escaped; offsets in 100-ns ticks from the start of the piece's audio).
    struct Word {
        std::string text;
        std::int64_t offset = 0, duration = 0;
    };
    // The words of a piece (split at whitespace) spread over its audio in proportion to their
    // place in the text, at `audio_bytes_per_second`.
    std::vector<Word> words_of(const std::string& text) const;

    std::atomic<Mode> mode{Mode::normal};
    std::atomic<std::size_t> audio_bytes{3000};
    std::atomic<std::size_t> frame_bytes{1024};
    std::atomic<int> frame_delay_ms{0};        // between audio frames
    std::atomic<std::int64_t> server_skew{0};  // the clock the tokens must follow (seconds)
    std::atomic<int> rejections_left{0};       // for reject_403: how many upgrades to refuse
    // The first `good_requests` syntheses are served normally whatever the mode (a failure on a
    // later piece of a long text).
    std::atomic<int> good_requests{0};

    // Pacing as the real service: the first audio frame `first_audio_delay_ms` after the request,
    // then audio at `pace` times real time (0: as fast as the link takes it), real time being
    // `audio_bytes_per_second` (the service's 48 kbit/s MP3 by default).
    std::atomic<int> first_audio_delay_ms{0};
    std::atomic<double> pace{0};
    std::atomic<std::size_t> audio_bytes_per_second{6000};
    // audio.metadata with a WordBoundary per word (words_of), each sent before the frame that
    // holds the word's first audio, and a SessionEnd entry at the end.
    std::atomic<bool> word_metadata{false};
    // Extra audio.metadata bodies sent before the audio of every piece (malformed ones, say).
    std::vector<std::string> extra_metadata;  // set before the fake is used

    // Everything that did not match what the client must send; empty when all was right.
    std::vector<std::string> problems() const;
    std::vector<Request> requests() const;
    int connections() const;
    // Syntheses whose connection ended (the client closed it or went away) while audio was sent.
    int cut_turns() const { return cut_turns_; }
    int voice_list_requests() const;

private:
    void serve(WsPeer& peer);
    void serve_voices(HttpPeer& peer);
    void problem(const std::string& p);
    bool check_token(const std::string& token);
    bool refuses();

    // What the version makes of the three values that carry it, written out here from the wire
    // format rather than taken from the client.
    std::string gec_version_, user_agent_, sec_ch_ua_;

    mutable std::mutex mutex_;
    std::vector<std::string> problems_;
    std::vector<Request> requests_;
    std::atomic<int> voice_requests_{0};
    std::atomic<int> cut_turns_{0}, served_{0};
    std::function<std::string(const std::string&)> make_audio_;  // under mutex_
    std::unique_ptr<TestServer> ws_, http_;
};

}  // namespace ns::testing
