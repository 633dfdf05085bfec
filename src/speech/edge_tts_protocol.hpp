#pragma once
// The online speech service's wire protocol without any I/O: the Sec-MS-GEC token, the messages
// the client sends, text preparation and splitting, the frames it receives, the voice filter.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/audio_feed.hpp"
#include "core/json.hpp"

namespace ns::edge {

inline constexpr const char* kTrustedClientToken = "6A5AA1D4EAFF4E9FB37E23D68491D6F4";
// The Edge release the client presents itself as. The service has begun refusing old releases
// more than once; the setting moves the client on without a rebuild.
inline constexpr const char* kDefaultChromiumVersion = "143.0.3650.75";
inline constexpr const char* kChromiumVersionSetting = "EDGE_TTS_CHROMIUM_VERSION";
inline constexpr const char* kOrigin = "chrome-extension://jdiccldimpdaibmpdkjnbmckianbfold";
inline constexpr std::size_t kMaxPieceBytes = 4096;

// The release in the three places the service reads it: Sec-MS-GEC-Version, User-Agent and
// Sec-CH-UA (the last two carry its major number only).
class ClientVersion {
public:
    ClientVersion();  // kDefaultChromiumVersion
    // One to four dot-separated numbers ("143.0.3650.75"); nothing for any other text.
    static std::optional<ClientVersion> parse(std::string_view full);

    const std::string& full() const { return full_; }
    const std::string& major() const { return major_; }
    std::string sec_ms_gec_version() const;  // "2-143.0.3650.75"
    std::string user_agent() const;
    std::string sec_ch_ua() const;
    bool operator==(const ClientVersion&) const = default;

private:
    explicit ClientVersion(std::string_view full);
    std::string full_, major_;
};

// The v2 token for a Unix time (seconds, clock skew already added).
std::string sec_ms_gec(std::int64_t unix_seconds);

// "Fri Dec 12 2025 20:53:59 GMT+0000 (Coordinated Universal Time)"
std::string x_timestamp(std::int64_t unix_seconds);
// Unix seconds of an HTTP date ("Tue, 30 Sep 2025 00:35:26 GMT"); nothing when it does not parse.
std::optional<std::int64_t> parse_http_date(std::string_view text);

// 32 lower-case hex digits of a fresh random UUID, and 32 upper-case hex digits of 16 random bytes.
std::string connection_id();
std::string muid();

// "zh-CN-XiaoyiNeural" -> "Microsoft Server Speech Text to Speech Voice (zh-CN, XiaoyiNeural)". Throws
// Error for a name that is neither form, or that holds characters that would change the SSML.
std::string long_voice_name(const std::string& voice);

// Control characters become spaces; then &, < and > are escaped.
std::string clean_and_escape(std::string_view text);
// Pieces of at most kMaxPieceBytes that cut neither a UTF-8 sequence nor an entity, trimmed,
// never empty. Splits at the last line break, else space, else CJK sentence end, else any
// character boundary.
std::vector<std::string> split_text(std::string_view escaped, std::size_t limit = kMaxPieceBytes);

std::string speech_config_message(const std::string& timestamp);
std::string ssml_message(const std::string& request_id, const std::string& timestamp,
                         const std::string& long_voice, const std::string& rate, const std::string& volume,
                         const std::string& pitch, const std::string& escaped_text);

// A text frame's Path header ("turn.end", ...), empty when it has none.
std::string text_frame_path(std::string_view frame);

// The word and sentence marks of an audio.metadata text frame (offsets from the start of its
// request's audio, in ms; text with &amp;, &lt; and &gt; un-escaped). SessionEnd entries and
// anything malformed are left out: marks are an extra, never a reason to fail.
std::vector<SpeechMark> metadata_marks(std::string_view frame);

// A binary frame's audio (possibly none). Throws Error for a malformed frame or one that is not audio.
std::string_view binary_frame_audio(std::string_view frame);

// The catalogue with "Language" added (the Locale up to its first '-').
Json with_languages(Json voices);
// Voices whose every given key is present and equal to the value.
Json filter_voices(const Json& voices, const Json& criteria);

}  // namespace ns::edge
