#pragma once
// The online speech client: streaming synthesis over one WebSocket connection per text piece, and
// the voice catalogue. Runs on the event loop; cancelling the caller abandons the synthesis and
// closes its connection.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/asio.hpp"
#include "core/json.hpp"
#include "net/tls_context.hpp"
#include "speech/audio_sink.hpp"
#include "speech/edge_tts_protocol.hpp"

namespace ns {

inline constexpr const char* kDefaultEdgeWssUrl =
    "wss://speech.platform.bing.com/consumer/speech/synthesize/readaloud/edge/v1";
inline constexpr const char* kDefaultEdgeVoicesUrl =
    "https://speech.platform.bing.com/consumer/speech/synthesize/readaloud/voices/list";

class EdgeTtsClient {
public:
    // Endpoints without query; the client appends its own. The trust store is OpenSSL's default
    // one, built at the first connection.
    EdgeTtsClient(std::string wss_url, std::string voices_url, edge::ClientVersion version = {});

    // Synthesizes `text` with the rate, volume and pitch texts ("+10%", "-20%", "+0Hz"). Throws
    // NetError for connection failures and Error for a failed or empty synthesis. A refusal (403)
    // that outlasts the clock correction says that the version may be outdated.
    awaitable<void> stream(std::string text, std::string voice, std::string rate, std::string volume,
                           std::string pitch, std::chrono::steady_clock::duration connect_timeout,
                           std::chrono::steady_clock::duration receive_timeout, AudioSink sink);

    // The catalogue with "Language" added to each voice. Refusals as for stream().
    awaitable<Json> list_voices();

    const edge::ClientVersion& version() const { return version_; }

    // Seconds added to the local clock, learnt from the service's 403 answers.
    std::int64_t clock_skew() const { return skew_; }

private:
    std::int64_t now() const;
    void correct_skew(const std::optional<std::string>& date);
    net::TlsContext tls();

    std::string wss_url_, voices_url_;
    edge::ClientVersion version_;
    std::int64_t skew_ = 0;
    std::optional<net::TlsContext> tls_;
};

}  // namespace ns
