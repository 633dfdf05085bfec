#include "speech/tts_service.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "core/console.hpp"
#include "core/encoding.hpp"
#include "core/errors.hpp"
#include "core/offload.hpp"
#include "net/endpoint.hpp"
#include "speech/cache_files.hpp"
#include "speech/custom_tts_client.hpp"
#include "speech/edge_tts_protocol.hpp"
#include "speech/speech_limits.hpp"
#include "speech/speech_marks.hpp"

namespace ns {

namespace {

std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

// Returns the permit when the synthesis that took it ends, fails or is abandoned.
class Permit {
public:
    explicit Permit(AsyncSemaphore& s) : s_(s) {}
    ~Permit() { s_.release(); }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;

private:
    AsyncSemaphore& s_;
};

void take_permit(AsyncSemaphore& s) {
    if (!s.try_acquire()) throw Error(kNoPermitText);
}

std::int64_t whole_number(const Json& v, const char* name) {
    if (v.is_null()) return 0;
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e18)
            return static_cast<std::int64_t>(d);
    }
    throw TypeError(std::string("TTSAudioConfig ") + name + " must be a whole number, not " + to_wire(v));
}

// Appends one piece of synthesised audio, refusing it when the whole would not fit a reply.
void append_audio(Bytes& audio, std::string_view chunk) {
    if (chunk.size() > kMaxAudio - audio.size()) throw Error(audio_too_large_text());
    audio.insert(audio.end(), chunk.begin(), chunk.end());
}

// The entry's name inside the cache folder: entries are reached by it alone, never by a path.
std::string cache_name(const std::string& key) { return key + ".wav"; }

void pass_in_pieces(const Bytes& audio, const AudioSink& sink) {
    const std::string_view view(reinterpret_cast<const char*>(audio.data()), audio.size());
    for (std::size_t at = 0; at < view.size(); at += 1024) sink(view.substr(at, 1024));
}

}  // namespace

TtsSettings TtsSettings::from_environment() {
    TtsSettings s;
    s.enabled_custom_tts = env_or("ENABLED_CUSTOM_TTS", "false");
    s.base_url = env_or("TTS_BASE_URL", "");
    s.api_key = env_or("TTS_API_KEY", "");
    s.edge_wss_url = env_or("EDGE_TTS_WSS_URL", kDefaultEdgeWssUrl);
    s.edge_voices_url = env_or("EDGE_TTS_VOICES_URL", kDefaultEdgeVoicesUrl);
    if (const char* v = std::getenv(edge::kChromiumVersionSetting)) {
        if (auto version = edge::ClientVersion::parse(v)) {
            s.edge_version = std::move(*version);
        } else {
            // A bad value must not keep the service from starting: the default still works or fails
            // as it would have. The value is shown on one line, cut short, whatever it holds.
            const std::string_view given(v);
            std::string shown;
            for (std::size_t at = 0; at < given.size();) {
                if (shown.size() >= 40) {
                    shown += "...";
                    break;
                }
                const auto* p = reinterpret_cast<const unsigned char*>(given.data() + at);
                const std::size_t n = utf8_sequence_length(p, given.size() - at);
                const bool plain = n > 1 || (n == 1 && *p >= 0x20 && *p != 0x7F);
                shown += plain ? given.substr(at, n) : "?";
                at += n ? n : 1;
            }
            console::line(std::string(edge::kChromiumVersionSetting) + " \"" + shown +
                          "\" is not a version like " + edge::kDefaultChromiumVersion +
                          " (digits and dots); using " + s.edge_version.full());
        }
    }
    s.temp_dir = default_temp_dir();
    return s;
}

bool TtsSettings::custom_enabled() const {
    std::string lower = enabled_custom_tts;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return lower == "true";
}

bool key_travels_in_clear(const std::string& base_url, const std::string& api_key) {
    if (api_key.empty()) return false;
    std::string scheme = base_url.substr(0, std::min(base_url.find(':'), base_url.size()));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return scheme == "http" && !net::is_loopback_url(base_url);
}

std::string mask_api_key(const std::string& key) {
    if (key.empty()) return "";
    // The last four characters help tell keys apart; short keys show nothing of themselves.
    if (key.size() >= 16) return "****" + key.substr(key.size() - 4);
    return "****";
}

std::string int_to_str(std::optional<std::int64_t> n) {
    if (!n || *n == 0) return "+0";
    if (*n < 0) return std::to_string(*n);
    // Appended rather than "+" + to_string(): g++ 12 warns falsely (-Wrestrict) on that form here.
    std::string s = "+";
    s += std::to_string(*n);
    return s;
}

TTSAudioConfig TTSAudioConfig::from_request(const Json& request) {
    if (!request.is_object()) throw TypeError("the request must be an object, not " + to_wire(request));
    TTSAudioConfig c;
    if (auto it = request.find("text"); it != request.end() && !it->is_null()) {
        if (!it->is_string()) throw TypeError("TTSAudioConfig text must be a string, not " + to_wire(*it));
        c.text = it->get<std::string>();
    }
    if (auto it = request.find("voice"); it != request.end() && !it->is_null()) {
        if (!it->is_string()) throw TypeError("TTSAudioConfig voice must be a string, not " + to_wire(*it));
        c.voice = it->get<std::string>();
    }
    if (auto it = request.find("speed"); it != request.end()) c.speed = whole_number(*it, "speed");
    if (auto it = request.find("volume"); it != request.end()) c.volume = whole_number(*it, "volume");
    if (auto it = request.find("pitch"); it != request.end()) c.pitch = whole_number(*it, "pitch");
    return c;
}

TtsService::TtsService(TtsSettings settings)
    : settings_(std::move(settings)),
      edge_(settings_.edge_wss_url, settings_.edge_voices_url, settings_.edge_version) {
    console::line("TTS_BASE_URL: " + net::redact_url(settings_.base_url));
    console::line("TTS_API_KEY: " + mask_api_key(settings_.api_key));
    console::line(std::string("ENABLED_CUSTOM_TTS: ") + (settings_.custom_enabled() ? "True" : "False"));
    if (key_travels_in_clear(settings_.base_url, settings_.api_key)) console::line(kKeyInClearLine);
}

void TtsService::create_cache_dir() {
    namespace fs = std::filesystem;
    // Joined as text: the settings hold UTF-8, which a path's narrow form need not be on Windows.
    std::string path = settings_.temp_dir;
    if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
    path += "tts_cache";
    cache_.reset();  // waits for the writes of an earlier folder
    std::error_code ec;
    fs::create_directories(settings_.temp_dir, ec);
    std::string why;
    auto folder = CacheFolder::open(path, why);
    if (!folder) return console::line(cache_refusal_line(path, why));
    cache_ = std::make_unique<CacheStore>(std::move(folder));
}

const std::string& TtsService::cache_dir() const {
    static const std::string off;
    return cache_ ? cache_->folder().path() : off;
}

std::string TtsService::_generate_cache_key(const TTSAudioConfig& c) {
    return md5_hex(c.text + "_" + c.voice + "_" + std::to_string(c.speed) + "_" + std::to_string(c.volume) +
                   "_" + std::to_string(c.pitch));
}

std::string TtsService::_get_cache_path(const std::string& key) const {
    return cache_dir() + "/" + cache_name(key);
}

std::string TtsService::cache_entry_name(const std::string& key) { return cache_name(key); }

awaitable<void> TtsService::generate_audio_stream(TTSAudioConfig c, AudioSink sink) {
    if (settings_.custom_mode()) {
        co_await generate_custom_tts_stream(std::move(c), std::move(sink));
        co_return;
    }
    take_permit(semaphore);
    Permit permit(semaphore);
    co_await synthesize(std::move(c), std::move(sink));
}

awaitable<void> TtsService::generate_custom_tts_stream(TTSAudioConfig c, AudioSink sink) {
    take_permit(semaphore);
    Permit permit(semaphore);
    co_await synthesize(std::move(c), std::move(sink));
}

awaitable<void> TtsService::synthesize(TTSAudioConfig c, AudioSink sink) {
    if (c.text.empty()) throw Error("Text cannot be empty.");
    if (settings_.custom_mode()) {
        Json body = Json::object();
        body["text"] = c.text;
        body["voice"] = c.voice;
        body["speed"] = c.speed;
        body["volume"] = c.volume;
        body["pitch"] = c.pitch;
        co_await custom_tts_post(settings_.base_url, settings_.api_key, std::move(body), std::move(sink),
                                 custom_timeout);
        co_return;
    }
    co_await edge_.stream(c.text, c.voice, int_to_str(c.speed) + "%", int_to_str(c.volume) + "%",
                          int_to_str(c.pitch) + "Hz", connect_timeout, receive_timeout, std::move(sink));
}

awaitable<Json> TtsService::get_custom_tts_voices(Json options) {
    co_return co_await custom_tts_voices(settings_.base_url, settings_.api_key, std::move(options),
                                         voices_timeout);
}

awaitable<void> TtsService::generate_audio_stream_with_cache(TTSAudioConfig c, AudioSink sink) {
    // The one cache path: a hit read once, a miss synthesised, stored, and in place before the
    // chunks are passed on.
    ReplyBody audio = co_await collect(std::move(c), true);
    pass_in_pieces(std::move(audio).content(), sink);
}

awaitable<ReplyBody> TtsService::collect(TTSAudioConfig c, bool wait_for_entry, bool reply_only,
                                         std::optional<std::vector<SpeechMark>>* marks_out) {
    const std::string name = cache_ ? cache_name(_generate_cache_key(c)) : "";
    if (!name.empty()) {
        // Read once, its reply sent from where it lies, or for a reply alone maybe not read at
        // all (sent from its file). A file larger than a reply can carry was not written by this
        // service: synthesise again.
        auto hit = co_await cache_->read(name, kMaxAudio, reply_only);
        if (hit) co_return std::move(*hit);
    }
    ReplyBody audio;
    // The marks are kept for the entry, on the time line of its whole audio.
    MarkTimeline marks;
    std::size_t piece_start = 0;
    AudioSink sink([&audio](std::string_view chunk) { append_audio(audio.bytes, chunk); });
    sink.marks = [&marks](std::vector<SpeechMark> m) { marks.add(std::move(m)); };
    sink.piece_end = [&] {
        marks.end_piece(std::string_view(reinterpret_cast<const char*>(audio.bytes.data()) + piece_start,
                                         audio.bytes.size() - piece_start));
        piece_start = audio.bytes.size();
    };
    co_await generate_audio_stream(std::move(c), std::move(sink));
    if (marks_out) *marks_out = marks.marks();
    if (name.empty()) co_return audio;
    // The reply keeps `audio`; the entry is written from a copy of its own.
    auto entry = std::make_shared<const Bytes>(audio.bytes);
    if (wait_for_entry) {
        co_await cache_->write_and_wait(name, std::move(entry), marks_to_text(marks.marks()));
    } else {
        cache_->write(name, std::move(entry), marks_to_text(marks.marks()));
    }
    co_return audio;
}

void require_text(const Json& request) {
    if (!request.is_object()) throw TypeError("the request must be an object, not " + to_wire(request));
    const auto it = request.find("text");
    if (it == request.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty()))
        throw Error("The text content cannot be empty.");
}

awaitable<ReplyBody> TtsService::generate_tts_handler(Json request, Enqueue enqueue) {
    require_text(request);
    const auto c = TTSAudioConfig::from_request(request);
    ReplyBody audio = co_await collect(c, false);
    enqueue(audio.bytes, c.text);  // a full queue changes nothing here
    co_return audio;
}

awaitable<ReplyBody> TtsService::generate_tts_Generate_handler(Json request) {
    require_text(request);
    co_return co_await collect(TTSAudioConfig::from_request(request), false, true);
}

awaitable<std::optional<std::int64_t>> TtsService::play_text_audio_rpc_handler(Json request,
                                                                               Enqueue enqueue) {
    co_return co_await play_text_audio(TTSAudioConfig::from_request(request), std::move(enqueue));
}

awaitable<std::optional<std::int64_t>> TtsService::play_text_audio(TTSAudioConfig c, Enqueue enqueue) {
    const std::string label = c.text;
    ReplyBody collected = co_await collect(std::move(c), false);
    Bytes audio = std::move(collected).content();
    co_return enqueue(std::move(audio), label);
}

awaitable<std::vector<SpeechMark>> TtsService::synthesis_marks(TTSAudioConfig c) {
    const std::string name = cache_ ? cache_name(_generate_cache_key(c)) : "";
    if (!name.empty() && co_await cache_->read(name, kMaxAudio, true))
        co_return (co_await cache_->read_marks(name)).value_or(std::vector<SpeechMark>{});
    std::optional<std::vector<SpeechMark>> marks;
    co_await collect(std::move(c), true, true, &marks);
    // An entry that came into place meanwhile was a hit: its marks are the stored ones.
    if (!marks && cache_) marks = co_await cache_->read_marks(name);
    co_return marks.value_or(std::vector<SpeechMark>{});
}

awaitable<Json> TtsService::get_voices_handler(Json options) {
    if (settings_.custom_mode()) {
        try {
            co_return co_await get_custom_tts_voices(options);
        } catch (...) {
            current_failure();  // a cancellation goes on
        }
        console::line("自定义TTS服务获取语音列表失败！");
        co_return Json::array();
    }
    // Named, not a temporary inside the co_await: g++ 12 destroys such a closure twice.
    Json voices = co_await edge_.list_voices();
    auto filter = [voices = std::move(voices), options = std::move(options)] {
        return edge::filter_voices(voices, options);
    };
    co_return co_await offload(std::move(filter));
}

}  // namespace ns
