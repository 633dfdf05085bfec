#pragma once
// Speech synthesis with its cache, and the speech methods "tts", "ttsGenerate", "play" and
// "voices". One TtsService per process, created at start-up; everything runs on the event loop
// but the cache's file work (cache_store.hpp).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/async_semaphore.hpp"
#include "core/bytes.hpp"
#include "core/json.hpp"
#include "speech/audio_input.hpp"
#include "speech/cache_store.hpp"
#include "speech/edge_tts_client.hpp"

namespace ns {

inline constexpr const char* kDefaultVoice = "zh-CN-XiaoyiNeural";
inline constexpr std::size_t kSynthesisPermits = 7;
// The answer of a synthesis that finds every permit taken ("play", "tts", "speak", ...).
inline constexpr const char* kNoPermitText = "并发请求超出限制，无法处理新的 TTS 请求。";

struct TtsSettings {
    std::string enabled_custom_tts = "false";  // ENABLED_CUSTOM_TTS as given
    std::string base_url;                      // TTS_BASE_URL
    std::string api_key;                       // TTS_API_KEY
    std::string edge_wss_url = kDefaultEdgeWssUrl;
    std::string edge_voices_url = kDefaultEdgeVoicesUrl;
    edge::ClientVersion edge_version;  // EDGE_TTS_CHROMIUM_VERSION; the default when malformed
    std::string temp_dir = "/tmp";     // TMPDIR

    static TtsSettings from_environment();
    bool custom_enabled() const;  // the flag alone
    bool custom_mode() const { return custom_enabled() && !base_url.empty(); }
};

// The key as the console may show it: never the key itself.
std::string mask_api_key(const std::string& key);
// Whether the custom server's key would cross a network unencrypted (plain http to another
// machine); then kKeyInClearLine is printed at start, and nothing else changes.
bool key_travels_in_clear(const std::string& base_url, const std::string& api_key);
inline constexpr const char* kKeyInClearLine =
    "Warning: TTS_API_KEY is sent unencrypted: TTS_BASE_URL is plain http:// to another machine (use "
    "https://)";

// Throws "The text content cannot be empty." unless the request is an object with a text.
void require_text(const Json& request);

// "+0" for null and 0, "-20", "+15".
std::string int_to_str(std::optional<std::int64_t> n);

// One playback request; a default applies only to an absent key.
struct TTSAudioConfig {
    std::string text;
    std::string voice = kDefaultVoice;
    std::int64_t speed = 0;
    std::int64_t volume = 0;
    std::int64_t pitch = 0;

    // Throws TypeError for a request that is not an object or holds values of the wrong kind.
    static TTSAudioConfig from_request(const Json& request);
};

class TtsService {
public:
    // Prints the three settings lines.
    explicit TtsService(TtsSettings settings);

    // Creates (or checks) the cache directory and holds it open (CacheFolder); prints why when it
    // cannot be used, and the service then runs without the cache.
    void create_cache_dir();
    // Empty when the cache is off.
    const std::string& cache_dir() const;

    static std::string _generate_cache_key(const TTSAudioConfig& c);
    std::string _get_cache_path(const std::string& key) const;

    awaitable<void> generate_audio_stream(TTSAudioConfig c, AudioSink sink);
    // The same synthesis (the custom server's when it is on, else the online service's) without
    // taking a permit: for a caller that holds one already.
    awaitable<void> synthesize(TTSAudioConfig c, AudioSink sink);
    awaitable<void> generate_custom_tts_stream(TTSAudioConfig c, AudioSink sink);
    awaitable<Json> get_custom_tts_voices(Json options);
    // The audio of a cached synthesis in pieces of 1 KiB, once a new entry is in place. The
    // methods do not wait for the entry: their reply goes first.
    awaitable<void> generate_audio_stream_with_cache(TTSAudioConfig c, AudioSink sink);

    // The method handlers.
    awaitable<ReplyBody> generate_tts_handler(Json request, Enqueue enqueue);
    awaitable<ReplyBody> generate_tts_Generate_handler(Json request);
    awaitable<std::optional<std::int64_t>> play_text_audio_rpc_handler(Json request, Enqueue enqueue);
    awaitable<std::optional<std::int64_t>> play_text_audio(TTSAudioConfig c, Enqueue enqueue);
    awaitable<Json> get_voices_handler(Json options);

    // The marks of a synthesis (offsets from the start of its whole audio): stored with its cache
    // entry, or from synthesizing it as "ttsGenerate" does (and caching it). A cached entry
    // without marks has none.
    awaitable<std::vector<SpeechMark>> synthesis_marks(TTSAudioConfig c);

    AsyncSemaphore semaphore{kSynthesisPermits};
    const TtsSettings& settings() const { return settings_; }
    // Limits of the online path: 20 s to connect, 60 s per received message (tests shorten them).
    std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(20);
    std::chrono::steady_clock::duration receive_timeout = std::chrono::seconds(60);
    std::chrono::steady_clock::duration custom_timeout = std::chrono::seconds(60);
    std::chrono::steady_clock::duration voices_timeout = std::chrono::seconds(30);

    // The threads the cache's files are read and written on (tests hold them up); the cache on.
    Executor cache_executor() { return cache_->executor(); }
    // The cache, or nothing while it is off; an entry's name in it by its key ("{key}.wav").
    CacheStore* cache() { return cache_.get(); }
    static std::string cache_entry_name(const std::string& key);

private:
    // reply_only: the audio goes nowhere but into a reply (it may stay in its cache file).
    // marks: set to the synthesis's marks when it synthesized (a cache hit leaves it unset).
    awaitable<ReplyBody> collect(TTSAudioConfig c, bool wait_for_entry, bool reply_only = false,
                                 std::optional<std::vector<SpeechMark>>* marks_out = nullptr);

    TtsSettings settings_;
    EdgeTtsClient edge_;
    std::unique_ptr<CacheStore>
        cache_;  // none while the cache is off; its end waits for the writes still going on
};

}  // namespace ns
