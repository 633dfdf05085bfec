#pragma once
// Where a speech client delivers synthesised audio.
#include <concepts>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/audio_feed.hpp"

namespace ns {

// Receives a synthesis as it arrives: audio chunks in order and, per text piece (one request to
// the server), that piece's marks (offsets from the piece's own start) and its end. A caller
// that wants the audio alone passes just a function of the chunk. A sink that throws stops the
// synthesis: the failure ends the client's connection and reaches its caller.
struct AudioSink {
    AudioSink() = default;
    template <class F>
    requires std::invocable<F&, std::string_view> &&(!std::same_as<std::decay_t<F>, AudioSink>)AudioSink(F f)
        : audio(std::move(f)) {}

    std::function<void(std::string_view chunk)> audio;
    std::function<void(std::vector<SpeechMark> marks)> marks;  // may be empty
    std::function<void()> piece_end;                           // may be empty
    // Awaited before each piece's request (may be empty): a consumer that is behind holds the
    // synthesis of the next piece back.
    std::function<awaitable<void>()> before_piece;

    void operator()(std::string_view chunk) const { audio(chunk); }
    void add_marks(std::vector<SpeechMark> m) const {
        if (marks && !m.empty()) marks(std::move(m));
    }
    void end_piece() const {
        if (piece_end) piece_end();
    }
};

}  // namespace ns
