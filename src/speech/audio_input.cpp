/*
 * Turns audio arriving as raw bytes or base64 text into calls of the supplied enqueue function.
 * Pushed messages are checked by their leading bytes and queued from a spawned task, while base64
 * text is decoded and queued directly, with its format judged only by the data URL's label.
 */
#include "speech/audio_input.hpp"

#include <cstring>

#include "core/console.hpp"
#include "core/encoding.hpp"
#include "core/errors.hpp"
#include "core/task.hpp"

namespace ns {

bool is_valid_audio_data(const Content& value) {
    const Bytes* b = std::get_if<Bytes>(&value);
    // Four bytes cover the longest signature tested at offset 0; WAVE at offset 8 needs the
    // separate check for 12.
    if (!b || b->size() < 4) return false;
    const auto* d = b->data();
    auto starts = [&](const char* magic, std::size_t at = 0) {
        return std::memcmp(d + at, magic, std::strlen(magic)) == 0;
    };
    if (b->size() >= 12 && starts("RIFF") && starts("WAVE", 8)) return true;
    if (starts("ID3")) return true;
    // Matches an MPEG frame sync, eleven set bits: FF FB masks to FFE0 and passes, FF D8 masks to
    // FFC0 and fails.
    if (((d[0] << 8 | d[1]) & 0xFFE0) == 0xFFE0) return true;
    return starts("fLaC") || starts("OggS");
}

std::optional<std::int64_t> play_audio_data(const Enqueue& enqueue, Bytes audio, std::string text) {
    if (audio.empty()) throw Error("Audio data cannot be empty.");
    return enqueue(std::move(audio), std::move(text));
}

std::optional<std::int64_t> play_base64_audio(const Enqueue& enqueue, const std::string& audio,
                                              const std::string& text) {
    static constexpr std::string_view kPrefix = "data:audio/";
    static constexpr std::string_view kMarker = ";base64,";
    std::string_view data = audio;
    if (data.starts_with(kPrefix)) {
        const std::string_view first_line = data.substr(0, data.find('\n'));
        const auto marker = first_line.find(kMarker, kPrefix.size());
        if (marker != std::string_view::npos) {
            // For "data:audio/mp3;base64,SUQz" the marker is at 14, so the format is "mp3" and the
            // payload starts at 22. Without a marker the whole string goes to the decoder.
            const std::string_view format = first_line.substr(kPrefix.size(), marker - kPrefix.size());
            if (format != "wav" && format != "mp3" && format != "ogg" && format != "flac")
                throw Error("不支持的音频格式: " + std::string(format));
            data = first_line.substr(marker + kMarker.size());
        }
    }
    return enqueue(base64_decode(data), text);
}

namespace {
// Parameters are taken by value so the coroutine frame owns them after the message handler
// returns.
awaitable<void> enqueue_pushed_audio(Enqueue enqueue, Bytes audio) {
    play_audio_data(enqueue, std::move(audio), kStreamLabel);
    co_return;
}
}  // namespace

std::function<void(std::uint8_t, Content&)> make_on_message(TaskGroup& tasks, Enqueue enqueue) {
    // Holds only a pointer to the task group, which must outlive this handler.
    return [tasks = &tasks, enqueue = std::move(enqueue)](std::uint8_t, Content& content) {
        if (is_valid_audio_data(content)) {
            // The check above guarantees that content holds Bytes; they are moved out, so the
            // caller must not rely on them afterwards.
            tasks->spawn(enqueue_pushed_audio(enqueue, std::move(std::get<Bytes>(content))));
        } else {
            console::line("警告: 接收到的数据不是有效的音频数据");
        }
    };
}

}  // namespace ns
