/*
 * Sends two requests to a speech server at a configurable base URL: one to /tts, whose audio is
 * passed to an AudioSink as it arrives, and one to /voices, whose whole body is parsed into JSON.
 * Both build their URL with custom_tts_url, add the bearer key if there is one, and turn a status
 * other than 200 into an Error. The /tts path uses the sink in a fixed order: before_piece, marks,
 * audio chunks, end_piece. Voice list failures get a second, common prefix in custom_tts_voices.
 */
#include "speech/custom_tts_client.hpp"

#include <atomic>
#include <cctype>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/offload.hpp"
#include "net/http_client.hpp"
#include "speech/speech_limits.hpp"
#include "speech/speech_marks.hpp"

namespace ns {

// All trailing slashes go, so a base of "host//" with "/tts" gives "host/tts"; `path` must bring
// its own leading slash.
std::string custom_tts_url(const std::string& base_url, const std::string& path) {
    std::string base = base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + path;
}

// Needs an object, since it.key() throws on an array; fetch_voices checks that first. {"a b":
// "c&d"} gives a+b=c%26d.
std::string form_urlencode(const Json& options) {
    auto encode = [](const std::string& s) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        std::string out;
        // Unsigned, because isalnum is undefined for negative values and c >> 4 must stay within 0
        // to 15: the byte 0xE9 comes out as %E9.
        for (unsigned char c : s) {
            if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~') {
                out += static_cast<char>(c);
            } else if (c == ' ') {
                out += '+';
            } else {
                out += '%';
                out += kHex[c >> 4];
                out += kHex[c & 15];
            }
        }
        return out;
    };
    std::string query;
    for (auto it = options.begin(); it != options.end(); ++it) {
        if (!query.empty()) query += '&';
        query += encode(it.key()) + "=" + encode(display_text(it.value()));
    }
    return query;
}

namespace {

net::Headers auth_headers(const std::string& api_key) {
    if (api_key.empty()) return {};
    return {{"Authorization", "Bearer " + api_key}};
}

}  // namespace

awaitable<void> custom_tts_post(std::string base_url, std::string api_key, Json body, AudioSink sink,
                                std::chrono::steady_clock::duration limit) {
    net::HttpRequest r;
    r.method = "POST";
    r.url = custom_tts_url(base_url, "/tts");
    r.headers = auth_headers(api_key);
    r.headers.emplace_back("Content-Type", "application/json");
    r.headers.emplace_back(kSpeechMarksHeader, "1");
    r.body = to_wire(body);
    r.time_limit = limit;
    r.max_head = kMaxCustomHead;
    // Waited for before the connection is opened, so that none sits idle while the sink has no
    // room.
    if (sink.before_piece) co_await sink.before_piece();
    auto response = co_await net::HttpResponseStream::open(std::move(r));
    // Checked before any byte reaches the sink, so an error page is not played as audio.
    if (response.status() != 200) throw Error("TTS服务请求失败: " + std::to_string(response.status()));
    if (sink.marks) {
        if (const auto header = net::find_header(response.headers(), kSpeechMarksHeader)) {
            auto marks = marks_from_text(*header);
            if (marks) {
                // Marks go in before the piece ends: MarkTimeline shifts them by the length of the
                // pieces already ended, which ending this one increases.
                sink.add_marks(std::move(*marks));
            } else {
                // The audio still plays: marks are an extra. Said once, not at every request.
                static std::atomic<bool> said{false};
                if (!said.exchange(true))
                    console::line(std::string("Ignoring the speech server's malformed ") +
                                  kSpeechMarksHeader +
                                  " header: marks must be a JSON array of {\"type\", \"text\", "
                                  "\"offset_ms\", \"duration_ms\"}");
            }
        }
    }
    // Large pieces: every read carries the exchange's time limit, a task and a timer. The sink
    // bounds what it takes; its failure ends the exchange.
    for (;;) {
        const std::string piece = co_await response.read_some(64 * 1024);
        if (piece.empty()) break;
        sink(piece);
    }
    // Reached only once the whole body was read; a failure on the way leaves the piece unended.
    sink.end_piece();
}

namespace {

awaitable<Json> fetch_voices(std::string base_url, std::string api_key, Json options,
                             std::chrono::steady_clock::duration limit) {
    net::HttpRequest r;
    r.url = custom_tts_url(base_url, "/voices");
    if (options.is_object() && !options.empty()) r.url += "?" + form_urlencode(options);
    r.headers = auth_headers(api_key);
    r.time_limit = limit;
    auto res = co_await net::http_request(std::move(r));
    if (res.status != 200) throw Error("获取语音角色列表失败: " + std::to_string(res.status));
    // Only picks the error text below: the body is parsed as JSON whatever its content type.
    const bool json = net::find_header(res.headers, "content-type").value_or("").find("application/json") !=
                      std::string::npos;
    // Named, not a temporary inside the co_await: g++ 12 destroys such a closure twice.
    auto parse = [body = std::move(res.body), json] {
        bool too_costly = false;
        auto parsed = parse_json(body, kMaxVoiceListCost, &too_costly);
        if (too_costly) throw Error("Voice list response too large");
        if (!parsed)
            throw Error(json ? "Invalid JSON in the voice list response" : "语音角色列表响应格式错误");
        return std::move(*parsed);
    };
    co_return co_await offload(std::move(parse));
}

}  // namespace

awaitable<Json> custom_tts_voices(std::string base_url, std::string api_key, Json options,
                                  std::chrono::steady_clock::duration limit) {
    std::exception_ptr failure;
    try {
        co_return co_await fetch_voices(std::move(base_url), std::move(api_key), std::move(options), limit);
    } catch (...) {
        failure = current_failure();
    }
    throw Error("获取语音角色列表时发生错误: " + describe(failure));
}

}  // namespace ns
