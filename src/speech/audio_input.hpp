#pragma once
// Audio that reaches the service already encoded: "playBase64" and audio pushed by the host as an
// event. Both end in the player's queue through an enqueue function (the player's add_audio).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/asio.hpp"
#include "core/task.hpp"
#include "core/bytes.hpp"
#include "link/rpc_message.hpp"

namespace ns {

// Returns the new task ID, or nothing when the queue is full.
using Enqueue = std::function<std::optional<std::int64_t>(Bytes audio, std::string text)>;

// Label of audio pushed by the host as an event.
inline constexpr const char* kStreamLabel = "音频数据流";

// Bytes that begin like a WAV, MP3 (ID3 tag or frame sync), FLAC or Ogg file.
bool is_valid_audio_data(const Content& value);

// Throws "Audio data cannot be empty." for empty audio.
std::optional<std::int64_t> play_audio_data(const Enqueue& enqueue, Bytes audio, std::string text = "");

// A data URI "data:audio/{wav|mp3|ogg|flac};base64,..." or bare Base64. Throws
// "不支持的音频格式: {format}" for another format and the decoder's text for malformed Base64.
std::optional<std::int64_t> play_base64_audio(const Enqueue& enqueue, const std::string& audio,
                                              const std::string& text = "");

// The host-event handler: enqueues audio as a task of its own in `tasks` (which must outlive the
// handler's use), taking the bytes out of the event; warns about anything else.
std::function<void(std::uint8_t, Content&)> make_on_message(TaskGroup& tasks, Enqueue enqueue);

}  // namespace ns
