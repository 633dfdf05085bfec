// speech_server: an offline speech server on espeak-ng for the custom speech server contract.
//
//   POST /tts     {"text", "voice", "speed", "volume", "pitch"} -> audio/wav (22050 Hz mono 16-bit)
//                 with "X-Speech-Marks: 1" also the response header X-Speech-Marks: the words and
//                 sentences as espeak-ng reports them, [{"type","text","offset_ms","duration_ms"}]
//   GET  /voices  [?language=xx]                                -> JSON array of the installed voices
//
// Each connection is a task on the event loop, so requests are taken at once; espeak-ng is one
// engine per process, so synthesis runs on one thread of its own and requests take turns there.
// SIGINT or SIGTERM ends the server: synthesis under way stops early, every connection ends, and
// the server waits for them before it exits.
#include <espeak-ng/speak_lib.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "core/task.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;

namespace {

struct Voice {
    std::string name, identifier, gender;
    std::vector<std::string> languages;
};

using ns::awaitable;

int sample_rate = 0;
// One header line holds at most 64 KiB here and in the service's HTTP client (which reads 64 KiB
// of an answer's head): a longer marks header (past some 900 words) would fail the whole
// request, so it is left out and the audio goes alone.
constexpr std::size_t kMaxMarksHeader = 60 * 1024;
std::atomic<bool> stopping{false};  // the server is going: synthesis under way stops early
std::vector<Voice> voices;

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

void load_voices() {
    for (const espeak_VOICE** v = espeak_ListVoices(nullptr); v && *v; ++v) {
        Voice out;
        out.name = (*v)->name ? (*v)->name : "";
        out.identifier = (*v)->identifier ? (*v)->identifier : "";
        out.gender = (*v)->gender == 2 ? "Female" : (*v)->gender == 1 ? "Male" : "";
        // languages: a priority byte, a NUL-terminated language, ... up to an empty one
        for (const char* p = (*v)->languages; p && *p;) {
            const std::string lang(p + 1);
            out.languages.push_back(lang);
            p += 1 + lang.size() + 1;
        }
        voices.push_back(std::move(out));
    }
}

// The espeak-ng voice name for a requested voice: a voice name, identifier or language, or a
// name of the online service's form ("zh-CN-XiaoyiNeural" -> "zh-cn", then "zh").
std::optional<std::string> resolve_voice(const std::string& requested) {
    const std::string want = lower(requested);
    auto by_language = [](const std::string& lang) -> std::optional<std::string> {
        for (const auto& v : voices)
            for (const auto& l : v.languages)
                if (lower(l) == lang) return v.identifier;
        return std::nullopt;
    };
    for (const auto& v : voices)
        if (lower(v.name) == want || lower(v.identifier) == want) return v.identifier;
    if (auto v = by_language(want)) return v;
    static const std::regex online(R"(^([a-z]{2,3})-([a-z]{2,})-.*neural$)");
    std::smatch m;
    if (std::regex_match(want, m, online)) {
        if (auto v = by_language(m[1].str() + "-" + m[2].str())) return v;
        if (auto v = by_language(m[1].str())) return v;
    }
    return std::nullopt;
}

// What one synthesis gave: its samples and espeak-ng's word and sentence events.
struct Output {
    struct Event {
        bool word;
        int position, length;  // in characters of the input, from 1
        int audio_ms;
    };
    std::vector<std::int16_t> pcm;
    std::vector<Event> events;
};

int collect(short* samples, int count, espeak_EVENT* events) {
    auto* out = static_cast<Output*>(events->user_data);
    if (samples && count > 0) out->pcm.insert(out->pcm.end(), samples, samples + count);
    for (const espeak_EVENT* e = events; e->type != espeakEVENT_LIST_TERMINATED; ++e)
        if (e->type == espeakEVENT_WORD || e->type == espeakEVENT_SENTENCE)
            out->events.push_back(
                {e->type == espeakEVENT_WORD, e->text_position, e->length, e->audio_position});
    return stopping ? 1 : 0;  // 1 aborts the synthesis
}

// The marks of a synthesis: a word is its characters in the input, heard until the next word
// begins; a sentence runs from its first character to the next sentence's.
Json marks_of(const std::string& text, const Output& out) {
    // Byte offset of each character (espeak-ng counts characters of the UTF-8 input).
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) at.push_back(i);
    at.push_back(text.size());
    const auto slice = [&](int from, int to) {  // characters [from, to), from 0
        const auto n = static_cast<int>(at.size()) - 1;
        from = std::clamp(from, 0, n);
        to = std::clamp(to, from, n);
        std::string s = text.substr(at[static_cast<std::size_t>(from)],
                                    at[static_cast<std::size_t>(to)] - at[static_cast<std::size_t>(from)]);
        const auto first = s.find_first_not_of(" \t\r\n"), last = s.find_last_not_of(" \t\r\n");
        return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
    };
    const int end_ms = static_cast<int>(out.pcm.size() * 1000 / static_cast<std::size_t>(sample_rate));
    Json marks = Json::array();
    for (std::size_t i = 0; i < out.events.size(); ++i) {
        const auto& e = out.events[i];
        int next_ms = end_ms, next_position = static_cast<int>(at.size());
        for (std::size_t j = i + 1; j < out.events.size(); ++j) {
            if (out.events[j].word == e.word) {
                next_ms = out.events[j].audio_ms;
                next_position = out.events[j].position;
                break;
            }
        }
        const std::string said = e.word ? slice(e.position - 1, e.position - 1 + e.length)
                                        : slice(e.position - 1, next_position - 1);
        if (said.empty()) continue;
        marks.push_back(Json{{"type", e.word ? "word" : "sentence"},
                             {"text", said},
                             {"offset_ms", e.audio_ms},
                             {"duration_ms", std::max(0, next_ms - e.audio_ms)}});
    }
    return marks;
}

void put_le(std::string& s, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string wav(const std::vector<std::int16_t>& pcm) {
    const std::uint32_t data = static_cast<std::uint32_t>(pcm.size() * 2);
    std::string out = "RIFF";
    put_le(out, 36 + data, 4);
    out += "WAVEfmt ";
    put_le(out, 16, 4);
    put_le(out, 1, 2);  // PCM
    put_le(out, 1, 2);  // mono
    put_le(out, static_cast<std::uint32_t>(sample_rate), 4);
    put_le(out, static_cast<std::uint32_t>(sample_rate * 2), 4);
    put_le(out, 2, 2);
    put_le(out, 16, 2);
    out += "data";
    put_le(out, data, 4);
    out.append(reinterpret_cast<const char*>(pcm.data()), data);
    return out;
}

int clamp(long long v, int lo, int hi) {
    return static_cast<int>(std::min<long long>(std::max<long long>(v, lo), hi));
}

// One request for speech: speed and volume are percentages around the default (+50 is half again
// as fast or loud), pitch is in Hz around the voice's own (espeak-ng's pitch scale moves about
// 2 Hz a step).
struct Synthesis {
    std::string text, voice;
    long long speed, volume, pitch;
};

struct Spoken {
    std::string audio;
    Json marks;
};

// On the engine's thread only.
Spoken synthesize(const Synthesis& s) {
    Output out;
    espeak_SetVoiceByName(s.voice.c_str());
    espeak_SetParameter(espeakRATE, clamp(175 * (100 + s.speed) / 100, 80, 450), 0);
    espeak_SetParameter(espeakVOLUME, clamp(100 + s.volume, 0, 200), 0);
    espeak_SetParameter(espeakPITCH, clamp(50 + s.pitch / 2, 0, 100), 0);
    espeak_Synth(s.text.c_str(), s.text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, &out);
    espeak_Synchronize();
    return {wav(out.pcm), marks_of(s.text, out)};
}

awaitable<Spoken> synthesize_task(Synthesis s) { co_return synthesize(s); }

struct Reply {
    http::status status;
    std::string type, body;
    std::optional<std::string> marks;  // the X-Speech-Marks header
};

Reply error(http::status s, const std::string& text) {
    return {s, "application/json", Json{{"error", text}}.dump(), std::nullopt};
}

std::optional<long long> whole(const Json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return 0;
    if (it->is_number_integer()) return it->get<long long>();
    return std::nullopt;
}

std::string query_value(const std::string& target, const std::string& key) {
    const auto q = target.find('?');
    if (q == std::string::npos) return "";
    std::string rest = target.substr(q + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string pair = rest.substr(0, amp);
        if (pair.rfind(key + "=", 0) == 0) return pair.substr(key.size() + 1);
        rest = amp == std::string::npos ? "" : rest.substr(amp + 1);
    }
    return "";
}

// The reply, or the speech to make for it.
std::variant<Reply, Synthesis> handle(const http::request<http::string_body>& req,
                                      const std::string& api_key) {
    if (!api_key.empty()) {
        const std::string want = "Bearer " + api_key;
        const std::string got(req[http::field::authorization]);
        if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0)
            return error(http::status::unauthorized, "missing or wrong bearer token");
    }
    const std::string target(req.target());
    const std::string path = target.substr(0, target.find('?'));
    if (path == "/voices" && req.method() == http::verb::get) {
        const std::string language = lower(query_value(target, "language"));
        Json list = Json::array();
        for (const auto& v : voices) {
            bool match = language.empty();
            for (const auto& l : v.languages) match = match || lower(l).rfind(language, 0) == 0;
            if (match)
                list.push_back(Json{{"name", v.name},
                                    {"identifier", v.identifier},
                                    {"languages", v.languages},
                                    {"gender", v.gender}});
        }
        return Reply{http::status::ok, "application/json", list.dump(), std::nullopt};
    }
    if (path == "/tts" && req.method() == http::verb::post) {
        const Json body = Json::parse(req.body(), nullptr, false);
        if (body.is_discarded() || !body.is_object())
            return error(http::status::bad_request, "the body must be a JSON object");
        const auto text = body.find("text");
        if (text == body.end() || !text->is_string() || text->get<std::string>().empty())
            return error(http::status::bad_request, "text must be a non-empty string");
        const auto voice_it = body.find("voice");
        const std::string voice =
            voice_it != body.end() && voice_it->is_string() ? voice_it->get<std::string>() : "en";
        const auto resolved = resolve_voice(voice);
        if (!resolved) return error(http::status::bad_request, "unknown voice: " + voice);
        const auto speed = whole(body, "speed"), volume = whole(body, "volume"), pitch = whole(body, "pitch");
        if (!speed || !volume || !pitch)
            return error(http::status::bad_request, "speed, volume and pitch must be whole numbers");
        return Synthesis{text->get<std::string>(), *resolved, *speed, *volume, *pitch};
    }
    return error(http::status::not_found,
                 "no such endpoint: " + std::string(req.method_string()) + " " + path);
}

awaitable<void> serve(tcp::socket socket, const std::string& api_key, asio::thread_pool& engine) {
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(1 << 20);
        auto [ec, got] =
            co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        const auto& req = parser.get();
        auto outcome = handle(req, api_key);
        if (auto* job = std::get_if<Synthesis>(&outcome)) {
            Spoken spoken =
                co_await asio::co_spawn(engine, synthesize_task(std::move(*job)), asio::use_awaitable);
            // Only for a client that asked: the marks extend the contract without changing it.
            std::optional<std::string> marks;
            if (req["X-Speech-Marks"] == "1") {
                marks = spoken.marks.dump(-1, ' ', true, Json::error_handler_t::replace);
                if (marks->size() > kMaxMarksHeader) {
                    std::cout << "marks of " << marks->size() << " bytes left out: more than a head may hold"
                              << std::endl;
                    marks.reset();
                }
            }
            outcome = Reply{http::status::ok, "audio/wav", std::move(spoken.audio), std::move(marks)};
        }
        Reply& r = std::get<Reply>(outcome);
        http::response<http::string_body> res{r.status, req.version()};
        res.set(http::field::content_type, r.type);
        if (r.marks) res.set("X-Speech-Marks", *r.marks);
        res.keep_alive(req.keep_alive());
        res.body() = std::move(r.body);
        res.prepare_payload();
        auto [wec, sent] = co_await http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
        if (wec || !res.keep_alive()) co_return;
    }
}

awaitable<void> accept_all(tcp::acceptor& acceptor, const std::string& api_key, asio::thread_pool& engine,
                           ns::TaskGroup& connections) {
    for (;;) {
        tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
        connections.spawn(serve(std::move(s), api_key, engine));
    }
}

int usage() {
    std::cerr
        << "usage: speech_server [--port N] [--host ADDRESS] [--api-key KEY]\n"
           "  --port 0 (the default) takes any free port; the bound port is printed.\n"
           "  The key may also come from SPEECH_SERVER_API_KEY (it then stays out of the process list).\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1", api_key;
    unsigned port = 0;
    if (const char* k = std::getenv("SPEECH_SERVER_API_KEY")) api_key = k;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        if (a == "--port") {
            port = static_cast<unsigned>(std::atoi(argv[++i]));
        } else if (a == "--host") {
            host = argv[++i];
        } else if (a == "--api-key") {
            api_key = argv[++i];
        } else {
            return usage();
        }
    }
    sample_rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
    if (sample_rate <= 0) {
        std::cerr << "speech_server: espeak-ng did not start (is espeak-ng-data installed?)\n";
        return 1;
    }
    espeak_SetSynthCallback(collect);
    load_voices();
    try {
        asio::io_context io;
        asio::thread_pool engine(1);
        // Before the server says it listens: a signal right after that line must end it cleanly.
        asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&](auto, int) { io.stop(); });
        tcp::acceptor acceptor(
            io, tcp::endpoint(asio::ip::make_address(host), static_cast<unsigned short>(port)));
        std::cout << "speech_server listening on http://" << host << ":" << acceptor.local_endpoint().port()
                  << std::endl;
        // The acceptor and every connection, ended and joined before their objects go.
        ns::TaskGroup connections(io.get_executor());
        auto accepting = connections.spawn(accept_all(acceptor, api_key, engine, connections));
        while (!accepting.done() && io.run_one() > 0) {
        }
        stopping = true;
        connections.cancel_all();
        auto joined = ns::spawn(io.get_executor(), connections.join());
        io.restart();
        while (!joined.done() && io.run_one() > 0) {
        }
        engine.join();
        // An acceptor that failed ends the server as a failure.
        if (auto e = accepting.exception()) throw std::runtime_error(ns::describe(e));
    } catch (const std::exception& e) {
        std::cerr << "speech_server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
