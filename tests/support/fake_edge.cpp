/*
 * Two local TLS servers, one for the speech WebSocket and one for the voice list, hand each
 * connection to a FakeEdge member that compares the request with values built from the configured
 * version. A mismatch is added to a list that tests read afterwards, while the mode decides
 * whether a turn is refused, stalled, damaged or streamed. A WebSocket turn runs in fixed order:
 * upgrade, speech.config, SSML, turn.start, audio with optional word metadata, turn.end. Settings
 * are atomics, and the recorded lists and the audio function sit behind one non-recursive mutex,
 * because server handlers and the test share them.
 */
#include "support/fake_edge.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <thread>

#include "speech/edge_tts_protocol.hpp"

namespace ns::testing {

namespace {

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string http_date(std::int64_t t) {
    // "Fri Dec 12 2025 20:53:59 GMT+0000 (...)" -> "Fri, 12 Dec 2025 20:53:59 GMT"
    const std::string ts = edge::x_timestamp(t);
    // Cuts by fixed columns: weekday at 0, month at 4, day at 8, year at 11, time at 16. A change
    // in the width of any x_timestamp field would shift the rest.
    return ts.substr(0, 3) + ", " + ts.substr(8, 2) + " " + ts.substr(4, 3) + " " + ts.substr(11, 4) + " " +
           ts.substr(16, 8) + " GMT";
}

// Splits without percent-decoding, so values are compared exactly as sent. A repeated key keeps
// its last value and a key without '=' maps to an empty string: "/p?a=1&b" gives a="1" and b="".
std::map<std::string, std::string> query_of(const std::string& target) {
    std::map<std::string, std::string> q;
    const auto at = target.find('?');
    if (at == std::string::npos) return q;
    std::string rest = target.substr(at + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string pair = rest.substr(0, amp);
        const auto eq = pair.find('=');
        q[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
        rest = amp == std::string::npos ? "" : rest.substr(amp + 1);
    }
    return q;
}

// The header length goes first as two bytes, high byte first, and does not count itself: 300 bytes
// of headers give 0x01 0x2C. Headers must stay below 65536 bytes to fit.
std::string binary_frame(const std::string& headers, const std::string& audio) {
    std::string f;
    f += static_cast<char>(headers.size() >> 8);
    f += static_cast<char>(headers.size() & 0xFF);
    return f + headers + audio;
}

// The parentheses in here are escaped and capture nothing, so the patterns that embed this keep
// their group numbers.
const char* kTimestamp =
    R"([A-Z][a-z]{2} [A-Z][a-z]{2} \d{2} \d{4} \d{2}:\d{2}:\d{2} GMT\+0000 \(Coordinated Universal Time\))";

}  // namespace

FakeEdge::FakeEdge(std::string chromium_version) {
    // "143.0.3650.75" gives "143"; a version without a dot is taken whole.
    const std::string major = chromium_version.substr(0, chromium_version.find('.'));
    gec_version_ = "2-" + chromium_version;
    user_agent_ = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" +
                  major + ".0.0.0 Safari/537.36 Edg/" + major + ".0.0.0";
    sec_ch_ua_ =
        "\" Not;A Brand\";v=\"99\", \"Microsoft Edge\";v=\"" + major + "\", \"Chromium\";v=\"" + major + "\"";
    // The servers start last because their handlers capture `this` and compare against the strings
    // built above.
    ws_ = TestServer::websocket(true, [this](WsPeer& p) { serve(p); });
    http_ = TestServer::http(true, [this](HttpPeer& p) { serve_voices(p); });
}

FakeEdge::~FakeEdge() {
    // Both servers go while the mutex, lists and audio function used by their handlers still
    // exist.
    ws_.reset();
    http_.reset();
}

std::string silent_mp3(std::size_t n) {
    std::string frame = "\xFF\xF3\x64\xC4";
    // Zero padding brings each frame to 144 bytes, which at 6000 bytes per second lasts 24 ms.
    frame.resize(144, '\0');
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += frame;
    return out;
}

std::string FakeEdge::wss_url() const {
    return ws_->base_url() + "/consumer/speech/synthesize/readaloud/edge/v1";
}
std::string FakeEdge::voices_url() const {
    return http_->base_url() + "/consumer/speech/synthesize/readaloud/voices/list";
}

void FakeEdge::set_audio(std::function<std::string(const std::string&)> make) {
    std::lock_guard lock(mutex_);
    make_audio_ = std::move(make);
}

std::string FakeEdge::audio_for(const std::string& text) const {
    {
        std::lock_guard lock(mutex_);
        // Runs with mutex_ held, so the function must not call back into members that lock it,
        // such as problems() or set_audio(); that would deadlock.
        if (make_audio_) return make_audio_(text);
    }
    std::string out;
    const std::size_t n = audio_bytes;
    // Repeated and then cut to length: for "Hi" and 10 bytes the result is "MP3[Hi]MP3". The
    // brackets keep the seed non-empty even for empty text, so the loop ends.
    const std::string seed = "MP3[" + text + "]";
    while (out.size() < n) out += seed;
    out.resize(n);
    return out;
}

std::vector<FakeEdge::Word> FakeEdge::words_of(const std::string& text) const {
    const double seconds = static_cast<double>(audio_for(text).size()) / audio_bytes_per_second;
    // Maps a byte position in the text to ticks. With 3000 bytes of audio at 6000 per second
    // (5,000,000 ticks), "ab cd" puts "cd" at byte 3, so at 3,000,000 for 2,000,000 ticks. Empty
    // text never gets here, which avoids dividing by zero.
    const auto ticks_at = [&](std::size_t at) {
        return static_cast<std::int64_t>(seconds * 1e7 * static_cast<double>(at) /
                                         static_cast<double>(text.size()));
    };
    std::vector<Word> words;
    for (std::size_t at = 0; at < text.size();) {
        // The cast matters for UTF-8 text: isspace is undefined for negative char values.
        if (std::isspace(static_cast<unsigned char>(text[at]))) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
        words.push_back({text.substr(at, end - at), ticks_at(at), ticks_at(end) - ticks_at(at)});
        at = end;
    }
    return words;
}

// Takes mutex_ itself, so a caller must not already hold it.
void FakeEdge::problem(const std::string& p) {
    std::lock_guard lock(mutex_);
    problems_.push_back(p);
}

std::vector<std::string> FakeEdge::problems() const {
    std::lock_guard lock(mutex_);
    return problems_;
}

std::vector<FakeEdge::Request> FakeEdge::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

int FakeEdge::connections() const { return ws_->connections(); }
int FakeEdge::voice_list_requests() const { return voice_requests_; }

// Follows the skewed clock: with server_skew at 600, a token made from the real time matches
// neither attempt, so the client has to adopt the server's Date.
bool FakeEdge::check_token(const std::string& token) {
    // The token may have been made a moment ago, across a five-minute boundary.
    const std::int64_t t = unix_now() + server_skew;
    return token == edge::sec_ms_gec(t) || token == edge::sec_ms_gec(t - 10);
}

// Call once per request, since in reject_403 each call uses up one rejection, from a count both
// servers share. The counter keeps falling below zero, so set it afresh rather than adding to it.
bool FakeEdge::refuses() {
    const Mode m = mode;
    return m == Mode::reject_every_403 || (m == Mode::reject_403 && rejections_left-- > 0);
}

void FakeEdge::serve(WsPeer& peer) {
    const auto h = [&](const char* name) { return net::find_header(peer.headers, name).value_or("<none>"); };
    if (refuses()) {
        // Refusal comes before the checks, so a token from a wrong clock is not noted as a problem
        // here.
        peer.reject(403, {{"Date", http_date(unix_now() + server_skew)}});
        return;
    }
    const auto q = query_of(peer.target);
    auto qv = [&](const char* k) { return q.count(k) ? q.at(k) : "<none>"; };
    // From here to the accept, mismatches are only noted and the turn goes on, so one run can
    // report several. A malformed message later ends the turn.
    if (peer.target.substr(0, peer.target.find('?')) != "/consumer/speech/synthesize/readaloud/edge/v1")
        problem("path " + peer.target);
    if (qv("TrustedClientToken") != edge::kTrustedClientToken)
        problem("TrustedClientToken " + qv("TrustedClientToken"));
    if (!std::regex_match(qv("ConnectionId"), std::regex("[0-9a-f]{32}")))
        problem("ConnectionId " + qv("ConnectionId"));
    if (!check_token(qv("Sec-MS-GEC"))) problem("Sec-MS-GEC " + qv("Sec-MS-GEC"));
    if (qv("Sec-MS-GEC-Version") != gec_version_) problem("Sec-MS-GEC-Version " + qv("Sec-MS-GEC-Version"));
    if (h("Pragma") != "no-cache") problem("Pragma " + h("Pragma"));
    if (h("Cache-Control") != "no-cache") problem("Cache-Control " + h("Cache-Control"));
    if (h("Origin") != edge::kOrigin) problem("Origin " + h("Origin"));
    if (h("User-Agent") != user_agent_) problem("User-Agent " + h("User-Agent"));
    if (h("Accept-Encoding") != "gzip, deflate, br, zstd") problem("Accept-Encoding " + h("Accept-Encoding"));
    if (h("Accept-Language") != "en-US,en;q=0.9") problem("Accept-Language " + h("Accept-Language"));
    if (h("Sec-WebSocket-Version") != "13") problem("Sec-WebSocket-Version " + h("Sec-WebSocket-Version"));
    if (!std::regex_match(h("Cookie"), std::regex("muid=[0-9A-F]{32};"))) problem("Cookie " + h("Cookie"));
    // Looked up directly because this header has to be absent.
    if (net::find_header(peer.headers, "Sec-WebSocket-Protocol")) problem("Sec-WebSocket-Protocol sent");
    peer.accept();

    const auto config = peer.read();
    // [^]* also matches line breaks, which '.' would not.
    static const std::regex config_re(std::string("X-Timestamp:(") + kTimestamp + ")\r\n[^]*");
    std::smatch m;
    // The regex only extracts the timestamp; rebuilding the message around it then pins every
    // other byte. The order of the tests matters, as m[1] is filled by the match before it.
    if (!config || config->binary || !std::regex_match(config->data, m, config_re) ||
        config->data != "X-Timestamp:" + m[1].str() +
                            "\r\nContent-Type:application/json; charset=utf-8\r\nPath:speech.config\r\n\r\n"
                            "{\"context\":{\"synthesis\":{\"audio\":{\"metadataoptions\":{"
                            "\"sentenceBoundaryEnabled\":\"false\",\"wordBoundaryEnabled\":\"true\"},"
                            "\"outputFormat\":\"audio-24khz-48kbitrate-mono-mp3\"}}}}\r\n") {
        // Word boundaries, as Edge itself asks for them.
        problem("speech.config " + (config ? config->data : "<none>"));
        return;
    }
    const auto ssml = peer.read();
    // Groups: 1 request id, 2 timestamp, 3 voice, 4 pitch, 5 rate, 6 volume, 7 text, which is
    // still XML-escaped.
    static const std::regex ssml_re(
        std::string("X-RequestId:([0-9a-f]{32})\r\nContent-Type:application/ssml\\+xml\r\nX-Timestamp:(") +
        kTimestamp +
        ")Z\r\nPath:ssml\r\n\r\n<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' "
        "xml:lang='en-US'><voice name='([^']*)'><prosody pitch='([^']*)' rate='([^']*)' "
        "volume='([^']*)'>([^]*)</prosody></voice></speak>");
    if (!ssml || ssml->binary || !std::regex_match(ssml->data, m, ssml_re)) {
        problem("ssml " + (ssml ? ssml->data : "<none>"));
        return;
    }
    const std::string request_id = m[1].str();
    const std::string text = m[7].str();
    {
        // The block frees the lock before the problem() calls below take it again.
        std::lock_guard lock(mutex_);
        // Request holds voice, rate, volume, pitch, while the SSML has pitch first, hence 3, 5, 6,
        // 4.
        requests_.push_back({m[3].str(), m[5].str(), m[6].str(), m[4].str(), text});
    }
    if (request_id == qv("ConnectionId")) problem("X-RequestId equals ConnectionId");
    if (text.size() > edge::kMaxPieceBytes) problem("piece of " + std::to_string(text.size()) + " bytes");

    // With good_requests at 2, served_ is 0 and 1 for the first two turns and the third follows
    // the mode. Refusals are decided before this point, so good_requests does not hold them off.
    const Mode now = served_++ < good_requests ? Mode::normal : mode.load();
    if (now == Mode::stall) return peer.wait_for_close();
    const auto requested = std::chrono::steady_clock::now();
    const std::string head =
        "X-RequestId:" + request_id + "\r\nContent-Type:application/json; charset=utf-8\r\nPath:";
    {
        peer.send_text(head + "turn.start\r\n\r\n{\"context\":{\"serviceTag\":\"x\"}}");
        if (now == Mode::broken_frame) {
            // Announces 0x7F7F = 32639 bytes of headers but carries only five.
            peer.send_binary(std::string("\x7f\x7f", 2) + "short");
            return peer.wait_for_close();
        }
        if (now != Mode::no_audio) {
            const std::string audio = audio_for(text);
            const auto words = word_metadata ? words_of(text) : std::vector<Word>{};
            const std::size_t per_second = audio_bytes_per_second;
            // Kept across frames so that each word is announced once.
            std::size_t next_word = 0;
            for (const auto& body : extra_metadata) peer.send_text(head + "audio.metadata\r\n\r\n" + body);
            const std::string frame_head = "X-RequestId:" + request_id +
                                           "\r\nContent-Type:audio/mpeg\r\nX-StreamId:ABC\r\nPath:audio\r\n";
            // frame_bytes must be above zero, or `at` would never advance, and should not change
            // during a piece, as it is read several times per frame.
            for (std::size_t at = 0; at < audio.size(); at += frame_bytes) {
                if (frame_delay_ms > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(frame_delay_ms));
                const double multiple = pace;
                // Due times count from the request, not the previous frame, so small delays do not
                // add up. At 6000 bytes per second, pace 2 and a first delay of 200 ms, byte 6000
                // is due after 700 ms. With pace 0 only the first delay applies.
                auto due = requested + std::chrono::milliseconds(first_audio_delay_ms.load());
                if (multiple > 0)
                    due += std::chrono::microseconds(
                        static_cast<std::int64_t>(1e6 * static_cast<double>(at) / (per_second * multiple)));
                std::this_thread::sleep_until(due);
                // The service announces a word before the audio that speaks it.
                const auto frame_end_ticks = static_cast<std::int64_t>(
                    1e7 * static_cast<double>(std::min(at + frame_bytes, audio.size())) / per_second);
                // With 1024-byte frames at 6000 per second the first ends at tick 1,706,666 and
                // the second at 3,413,333, so a word at 3,000,000 goes out just before the second.
                for (; next_word < words.size() && words[next_word].offset < frame_end_ticks; ++next_word) {
                    const Word& w = words[next_word];
                    peer.send_text(
                        head + "audio.metadata\r\n\r\n{\"Metadata\":[{\"Type\":\"WordBoundary\",\"Data\":{" +
                        "\"Offset\":" + std::to_string(w.offset) +
                        ",\"Duration\":" + std::to_string(w.duration) + ",\"text\":{\"Text\":\"" + w.text +
                        "\",\"Length\":" + std::to_string(w.text.size()) +
                        ",\"BoundaryType\":\"WordBoundary\"}}}]}");
                }
                peer.send_binary(binary_frame(frame_head, audio.substr(at, frame_bytes)));
                // Checked after each frame, so a client that stops early ends the stream and is
                // counted, with no turn.end sent.
                if (peer.write_failed()) {
                    ++cut_turns_;
                    return;
                }
            }
            peer.send_text(head + "audio.metadata\r\n\r\n" +
                           (word_metadata ? "{\"Metadata\":[{\"Type\":\"SessionEnd\",\"Data\":{\"Offset\":" +
                                                std::to_string(static_cast<std::int64_t>(
                                                    1e7 * static_cast<double>(audio.size()) / per_second)) +
                                                "}}]}"
                                          : std::string("{\"Metadata\":[]}")));
            // A closing audio frame with no Content-Type and no audio bytes, which the client has
            // to accept.
            peer.send_binary(
                binary_frame("X-RequestId:" + request_id + "\r\nX-StreamId:ABC\r\nPath:audio\r\n", ""));
        }
        // The audio is complete by now; only turn.end is withheld.
        if (now == Mode::close_before_end) return peer.close(1000, "");
        peer.send_text(head + "turn.end\r\n\r\n{}");
    }
    // Discards further messages until the client closes, so one connection carries one synthesis.
    while (peer.read()) {
    }
}

void FakeEdge::serve_voices(HttpPeer& peer) {
    // Counted before the refusal, so refused requests are included.
    ++voice_requests_;
    if (refuses()) return peer.respond(403, "", {{"Date", http_date(unix_now() + server_skew)}});
    const auto q = query_of(peer.target);
    auto qv = [&](const char* k) { return q.count(k) ? q.at(k) : "<none>"; };
    const auto h = [&](const char* name) { return net::find_header(peer.headers, name).value_or("<none>"); };
    // The key is lower case here, unlike in the WebSocket query, and the lookup is case-sensitive.
    if (qv("trustedclienttoken") != edge::kTrustedClientToken)
        problem("voices trustedclienttoken " + qv("trustedclienttoken"));
    if (!check_token(qv("Sec-MS-GEC"))) problem("voices Sec-MS-GEC " + qv("Sec-MS-GEC"));
    if (qv("Sec-MS-GEC-Version") != gec_version_)
        problem("voices Sec-MS-GEC-Version " + qv("Sec-MS-GEC-Version"));
    const std::pair<const char*, std::string> expected[] = {
        {"Sec-CH-UA", sec_ch_ua_},
        {"Sec-CH-UA-Mobile", "?0"},
        {"Accept", "*/*"},
        {"Sec-Fetch-Site", "none"},
        {"Sec-Fetch-Mode", "cors"},
        {"Sec-Fetch-Dest", "empty"},
        {"User-Agent", user_agent_},
        {"Accept-Encoding", "gzip, deflate"},
        {"Accept-Language", "en-US,en;q=0.9"},
    };
    for (const auto& [name, value] : expected)
        if (h(name) != value) problem(std::string("voices ") + name + " " + h(name));
    if (!std::regex_match(h("Cookie"), std::regex("muid=[0-9A-F]{32};")))
        problem("voices Cookie " + h("Cookie"));
    // Sent even when problems were noted. The J delimiter is needed because the names contain )"
    // and would end a plain raw string.
    peer.respond(
        200,
        R"J([{"Name":"Microsoft Server Speech Text to Speech Voice (zh-CN, XiaoyiNeural)","ShortName":"zh-CN-XiaoyiNeural","Gender":"Female","Locale":"zh-CN"},)J"
        R"J({"Name":"Microsoft Server Speech Text to Speech Voice (en-US, GuyNeural)","ShortName":"en-US-GuyNeural","Gender":"Male","Locale":"en-US"}])J",
        {{"Content-Type", "application/json; charset=utf-8"}});
}

}  // namespace ns::testing
