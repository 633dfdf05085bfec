#pragma once
// The client of the user's own speech server: POST {base}/tts for audio, GET {base}/voices for the
// voice list. One connection per request; runs on the event loop; cancelling the caller aborts it.
#include <chrono>
#include <cstddef>
#include <string>

#include "core/asio.hpp"
#include "core/json.hpp"
#include "speech/audio_sink.hpp"

namespace ns {

// The base URL without its trailing '/' characters, followed by `path` ("/tts").
std::string custom_tts_url(const std::string& base_url, const std::string& path);

// Asked for on every request; a server that knows it answers with the marks of its audio in the
// response header of the same name (marks_to_text's form, offsets from the start of its audio).
inline constexpr const char* kSpeechMarksHeader = "X-Speech-Marks";
// The head of a custom server's "/tts" answer, at most (more fails the request): room for a marks
// header as long as one header line may be (64 KiB, the HTTP library's own bound), some 900
// words' marks, where the usual 8 KiB would hold barely a hundred.
inline constexpr std::size_t kMaxCustomHead = std::size_t(64) << 10;

// Posts `body` (a JSON object) and passes the response body on in pieces as they arrive, with the
// marks of the X-Speech-Marks header first when the sink takes marks.
// Throws "TTS服务请求失败: {status}" for a status other than 200, NetError for transport failures.
awaitable<void> custom_tts_post(std::string base_url, std::string api_key, Json body, AudioSink sink,
                                std::chrono::steady_clock::duration limit = std::chrono::seconds(60));

// GETs the voice list with the options as the query. Failures are Error
// "获取语音角色列表时发生错误: {e}".
awaitable<Json> custom_tts_voices(std::string base_url, std::string api_key, Json options,
                                  std::chrono::steady_clock::duration limit = std::chrono::seconds(30));

// application/x-www-form-urlencoded pairs of an object's members, in order.
std::string form_urlencode(const Json& options);

}  // namespace ns
