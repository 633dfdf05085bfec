// backend_server: a reference back-end for the service, its tests and its demo. A WebSocket server
// over TLS on /ws that answers "ping" with "pong", serves "process_openai_request" and
// "key_derive_sha512" calls, sends events on request, and can misbehave on purpose (refuse the
// upgrade, drop or close the connection, answer late or never) so every path of the client runs.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "core/async_mutex.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/task.hpp"
#include "test_pki.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using ns::awaitable;
using ns::Json;
using WsStream = websocket::stream<ssl::stream<beast::tcp_stream>>;

const char* kUsage = R"(usage: backend_server [options]
  --host ADDR          listen address (127.0.0.1)
  --port N             listen port, 0 for any free one (8765)
  --cert FILE --key FILE
                       the server certificate chain and key (PEM); without them a throwaway CA
                       and a certificate for localhost and 127.0.0.1 are made at start
  --ca-out FILE        where the throwaway CA certificate is written (backend_ca.pem); point the
                       service's WS_CA_BUNDLE at it
  --token TEXT         the bearer token required in "Authorization: Bearer TEXT"; others get 401
  --secret TEXT        server secret of key_derive_sha512 (HKDF-SHA512 salt) (backend-secret)
  --chat-url URL       relay process_openai_request to this OpenAI-compatible chat-completions
                       endpoint (http://host:port/v1/chat/completions) instead of echoing
  --event-every SEC    send {"type": "tick", "seq": n, ...} every SEC seconds on each connection
  --event-burst N      send N events right after each connection opens
test hooks:
  --refuse-status N    decline every upgrade with HTTP status N
  --drop-after N       after N messages, drop the connection without a closing handshake
  --close-after N      after N messages, close cleanly (1000)
  --reply-delay MS     answer calls MS milliseconds late
  --ignore-calls       never answer calls (pings are still answered)
  --ignore-pings       never answer "ping"
  --max-connections N  exit after N connections have ended
The listening line "backend_server listening on HOST:PORT" goes to stdout once the server is ready.
)";

struct Options {
    std::string host = "127.0.0.1";
    unsigned short port = 8765;
    std::string cert, key, ca_out = "backend_ca.pem";
    std::optional<std::string> token;
    std::string secret = "backend-secret";
    std::string chat_url;
    double event_every = 0;
    int event_burst = 0;
    int refuse_status = 0;
    long drop_after = -1, close_after = -1;
    long reply_delay_ms = 0;
    bool ignore_calls = false, ignore_pings = false;
    long max_connections = -1;
};

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
            return argv[++i];
        };
        if (a == "--host") o.host = value();
        else if (a == "--port") o.port = static_cast<unsigned short>(std::stoi(value()));
        else if (a == "--cert") o.cert = value();
        else if (a == "--key") o.key = value();
        else if (a == "--ca-out") o.ca_out = value();
        else if (a == "--token") o.token = value();
        else if (a == "--secret") o.secret = value();
        else if (a == "--chat-url") o.chat_url = value();
        else if (a == "--event-every") o.event_every = std::stod(value());
        else if (a == "--event-burst") o.event_burst = std::stoi(value());
        else if (a == "--refuse-status") o.refuse_status = std::stoi(value());
        else if (a == "--drop-after") o.drop_after = std::stol(value());
        else if (a == "--close-after") o.close_after = std::stol(value());
        else if (a == "--reply-delay") o.reply_delay_ms = std::stol(value());
        else if (a == "--ignore-calls") o.ignore_calls = true;
        else if (a == "--ignore-pings") o.ignore_pings = true;
        else if (a == "--max-connections") o.max_connections = std::stol(value());
        else if (a == "-h" || a == "--help") {
            std::cout << kUsage;
            std::exit(0);
        } else {
            throw std::runtime_error("unknown option " + a);
        }
    }
    if (o.cert.empty() != o.key.empty()) throw std::runtime_error("--cert and --key go together");
    return o;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(f), {}};
}

// One connection: the reader answers pings at once and starts a task per call; writes go out one
// at a time.
struct Session : std::enable_shared_from_this<Session> {
    Session(WsStream s, const Options& o) : ws(std::move(s)), opt(o) {}
    WsStream ws;
    const Options& opt;
    ns::AsyncMutex write_lock;
    bool closed = false;
    long seq = 0;

    awaitable<void> send(std::string text) {
        auto guard = co_await write_lock.scoped_lock();
        if (closed) co_return;
        ws.text(true);
        co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
    }
};

awaitable<Json> chat_relay(const Options& opt, Json params) {
    auto url = boost::urls::parse_uri(opt.chat_url);
    if (!url || url->scheme() != "http") throw std::runtime_error("--chat-url must be an http:// URL");
    const std::string host = url->host();
    const std::string port = url->has_port() ? std::string(url->port()) : "80";
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    beast::tcp_stream stream(ex);
    stream.expires_after(std::chrono::seconds(120));
    auto endpoints = co_await resolver.async_resolve(host, port, asio::use_awaitable);
    co_await stream.async_connect(endpoints, asio::use_awaitable);
    http::request<http::string_body> req{http::verb::post, std::string(url->encoded_target().empty() ? "/" : url->encoded_target()), 11};
    req.set(http::field::host, host);
    req.set(http::field::content_type, "application/json");
    Json body = Json::object();
    body["model"] = params.value("model", Json("testmode"));
    body["messages"] = params.value("messages", Json::array());
    body["max_tokens"] = params.value("max_tokens", Json(100));
    body["temperature"] = params.value("temperature", Json(0.7));
    req.body() = ns::to_wire(body);
    req.prepare_payload();
    co_await http::async_write(stream, req, asio::use_awaitable);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    co_await http::async_read(stream, buf, res, asio::use_awaitable);
    auto parsed = ns::parse_json(res.body());
    if (res.result_int() != 200 || !parsed)
        co_return Json{{"success", false}, {"error", "chat endpoint answered " + std::to_string(res.result_int())}};
    const Json& r = *parsed;
    const auto where = Json::json_pointer("/choices/0/message/content");
    const Json content = r.contains(where) ? r.at(where) : Json();
    if (!content.is_string()) co_return Json{{"success", false}, {"error", "chat endpoint gave no content"}};
    co_return Json{{"success", true}, {"content", content}, {"model", r.value("model", body["model"])}};
}

awaitable<Json> run_method(const Options& opt, const std::string& method, Json params) {
    if (method == "process_openai_request") {
        if (!opt.chat_url.empty()) co_return co_await chat_relay(opt, std::move(params));
        std::string last;
        if (params.contains("messages") && params["messages"].is_array())
            for (const auto& m : params["messages"])
                if (m.is_object() && m.value("role", "") == "user" && m.contains("content") && m["content"].is_string())
                    last = m["content"].get<std::string>();
        const auto history = params.contains("messages") && params["messages"].is_array() ? params["messages"].size() : 0;
        co_return Json{{"success", true},
                       {"content", "echo: " + last},
                       {"model", params.value("model", Json("testmode"))},
                       {"messages_seen", history}};
    }
    if (method == "key_derive_sha512") {
        const Json input = params.value("input_key", Json());
        const Json length = params.value("key_length", Json(32));
        if (!input.is_string() || input.get_ref<const std::string&>().empty())
            co_return Json{{"success", false}, {"error", "input_key must be a non-empty text"}};
        if (!length.is_number_integer() || length.get<long long>() < 1 || length.get<long long>() > 255 * 64)
            co_return Json{{"success", false}, {"error", "key_length must be a whole number from 1 to 16320"}};
        const std::string key =
            backend_server::hkdf_sha512(input.get<std::string>(), opt.secret, length.get<std::size_t>());
        co_return Json{{"success", true}, {"derived_key", ns::base64_encode(ns::to_bytes(key))}};
    }
    throw std::runtime_error("Unknown method: " + method);
}

awaitable<void> answer_call(std::shared_ptr<Session> s, Json request) {
    if (s->opt.reply_delay_ms > 0) co_await ns::sleep_for(std::chrono::milliseconds(s->opt.reply_delay_ms));
    Json reply = Json::object();
    reply["id"] = request["id"];
    try {
        const Json params = request.contains("params") ? request["params"] : Json::object();
        const std::string method = request.value("method", "");
        reply["result"] = co_await run_method(s->opt, method, params);
    } catch (const std::exception& e) {
        reply.erase("result");
        reply["error"] = e.what();
    }
    co_await s->send(ns::to_wire(reply));
}

// An event: a "type" and no "id".
std::string tick(long seq, const char* message) {
    Json e = Json::object();
    e["type"] = "tick";
    e["seq"] = seq;
    e["message"] = message;
    return ns::to_wire(e);
}

awaitable<void> send_events(std::shared_ptr<Session> s) {
    for (int i = 0; i < s->opt.event_burst && !s->closed; ++i) {
        std::string text = tick(++s->seq, "burst");
        co_await s->send(std::move(text));
    }
    if (s->opt.event_every <= 0) co_return;
    for (;;) {
        co_await ns::sleep_for(std::chrono::microseconds(static_cast<long long>(s->opt.event_every * 1e6)));
        if (s->closed) co_return;
        std::string text = tick(++s->seq, "事件");
        co_await s->send(std::move(text));
    }
}

awaitable<void> refuse(ssl::stream<beast::tcp_stream>& stream, int status, const std::string& why) {
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    res.set(http::field::content_type, "text/plain");
    res.body() = why + "\n";
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::use_awaitable);
    beast::error_code ec;
    stream.shutdown(ec);
}

awaitable<void> serve(tcp::socket socket, ssl::context& ctx, const Options& opt, std::atomic<long>& ended) {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Session> s;
    std::vector<ns::Task<void>> tasks;
    try {
        ssl::stream<beast::tcp_stream> tls(beast::tcp_stream(std::move(socket)), ctx);
        beast::get_lowest_layer(tls).expires_after(std::chrono::seconds(20));
        co_await tls.async_handshake(ssl::stream_base::server, asio::use_awaitable);
        beast::flat_buffer buf;
        http::request<http::string_body> req;
        co_await http::async_read(tls, buf, req, asio::use_awaitable);
        if (req.target() != "/ws") {
            co_await refuse(tls, 404, "not found");
        } else if (opt.refuse_status > 0) {
            co_await refuse(tls, opt.refuse_status, "refused");
        } else if (opt.token && !ns::same_secret(req[http::field::authorization], "Bearer " + *opt.token)) {
            co_await refuse(tls, 401, "unauthorized");
        } else if (!websocket::is_upgrade(req)) {
            co_await refuse(tls, 426, "upgrade required");
        } else {
            beast::get_lowest_layer(tls).expires_never();
            s = std::make_shared<Session>(WsStream(std::move(tls)), opt);
            s->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
            co_await s->ws.async_accept(req, asio::use_awaitable);
            std::cout << "connection opened" << (req.count(http::field::authorization) ? " with a token" : "") << std::endl;
            tasks.push_back(ns::spawn(ex, send_events(s)));
            long count = 0;
            for (;;) {
                beast::flat_buffer in;
                co_await s->ws.async_read(in, asio::use_awaitable);
                ++count;
                const std::string text = beast::buffers_to_string(in.data());
                if (opt.drop_after >= 0 && count > opt.drop_after) {
                    s->closed = true;
                    beast::get_lowest_layer(s->ws).socket().close();  // no closing handshake
                    std::cout << "connection dropped" << std::endl;
                    break;
                }
                if (text == "ping") {
                    if (!opt.ignore_pings) co_await s->send("pong");
                } else if (auto j = ns::parse_json(text); j && j->is_object() && j->contains("id")) {
                    if (!opt.ignore_calls) tasks.push_back(ns::spawn(ex, answer_call(s, *j)));
                }
                if (opt.close_after >= 0 && count >= opt.close_after) {
                    auto guard = co_await s->write_lock.scoped_lock();
                    s->closed = true;
                    co_await s->ws.async_close(websocket::close_code::normal, asio::use_awaitable);
                    std::cout << "connection closed by server" << std::endl;
                    break;
                }
            }
        }
    } catch (const std::exception& e) {
        if (s) std::cout << "connection ended: " << e.what() << std::endl;
    }
    if (s) s->closed = true;
    for (auto& t : tasks) t.cancel();
    for (auto& t : tasks) {
        try {
            co_await t.wait_for(std::chrono::seconds(5));
        } catch (...) {
        }
    }
    ++ended;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    try {
        opt = parse_options(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "backend_server: " << e.what() << "\n" << kUsage;
        return 2;
    }
    try {
        asio::io_context io;
        ssl::context ctx(ssl::context::tls_server);
        ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
        if (!opt.cert.empty()) {
            const std::string cert = read_file(opt.cert), key = read_file(opt.key);
            ctx.use_certificate_chain(asio::buffer(cert));
            ctx.use_private_key(asio::buffer(key), ssl::context::pem);
        } else {
            const auto pki = backend_server::make_test_pki({"localhost", "127.0.0.1", "::1"});
            std::ofstream(opt.ca_out, std::ios::binary | std::ios::trunc) << pki.ca_pem;
            ctx.use_certificate_chain(asio::buffer(pki.server_cert_pem));
            ctx.use_private_key(asio::buffer(pki.server_key_pem), ssl::context::pem);
            std::cout << "CA certificate written to " << opt.ca_out << std::endl;
        }
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address(opt.host), opt.port));
        std::cout << "backend_server listening on " << opt.host << ":" << acceptor.local_endpoint().port() << std::endl;

        std::atomic<long> ended{0};
        asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&](auto, int) { io.stop(); });
        ns::spawn(io.get_executor(), [](tcp::acceptor& acc, ssl::context& ctx, const Options& opt,
                                        std::atomic<long>& ended) -> awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            for (;;) {
                tcp::socket sock = co_await acc.async_accept(asio::use_awaitable);
                ns::spawn(ex, serve(std::move(sock), ctx, opt, ended));
            }
        }(acceptor, ctx, opt, ended));
        while (io.run_one() > 0)
            if (opt.max_connections >= 0 && ended >= opt.max_connections) break;
    } catch (const std::exception& e) {
        std::cerr << "backend_server: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
