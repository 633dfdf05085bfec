#include "speech/custom_tts_client.hpp"

#include <cctype>

#include "core/errors.hpp"
#include "net/http_client.hpp"

namespace ns {

std::string custom_tts_url(const std::string& base_url, const std::string& path) {
    std::string base = base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + path;
}

std::string form_urlencode(const Json& options) {
    auto encode = [](const std::string& s) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        std::string out;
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
    r.body = to_wire(body);
    r.time_limit = limit;
    auto response = co_await net::HttpResponseStream::open(std::move(r));
    if (response.status() != 200) throw Error("TTS服务请求失败: " + std::to_string(response.status()));
    // Large pieces: every read carries the exchange's time limit, a task and a timer. The caller
    // holds the audio whole, so a server that never stops sending is cut off like any oversized
    // body.
    constexpr std::size_t kMaxAudio = 64 * 1024 * 1024;
    std::size_t total = 0;
    for (;;) {
        const std::string piece = co_await response.read_some(64 * 1024);
        if (piece.empty()) break;
        total += piece.size();
        if (total > kMaxAudio)
            throw Error("HTTP response body larger than " + std::to_string(kMaxAudio) + " bytes");
        sink(piece);
    }
}

namespace {

awaitable<Json> fetch_voices(std::string base_url, std::string api_key, Json options,
                             std::chrono::steady_clock::duration limit) {
    net::HttpRequest r;
    r.url = custom_tts_url(base_url, "/voices");
    if (options.is_object() && !options.empty()) r.url += "?" + form_urlencode(options);
    r.headers = auth_headers(api_key);
    r.time_limit = limit;
    const auto res = co_await net::http_request(std::move(r));
    if (res.status != 200) throw Error("获取语音角色列表失败: " + std::to_string(res.status));
    auto parsed = parse_json(res.body);
    if (!parsed) {
        const bool json = net::find_header(res.headers, "content-type").value_or("").find("application/json") !=
                          std::string::npos;
        throw Error(json ? "Invalid JSON in the voice list response" : "语音角色列表响应格式错误");
    }
    co_return std::move(*parsed);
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
