#include "session.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <iostream>
#include <memory>
#include <vector>

#include "core/async_mutex.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/task.hpp"
#include "methods.hpp"
#include "upgrade.hpp"

namespace backend_server {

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

}  // namespace

awaitable<void> serve(tcp::socket socket, ssl::context& ctx, const Options& opt, std::atomic<long>& ended) {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Session> s;
    std::vector<ns::Task<void>> tasks;
    try {
        auto upgrade = co_await read_upgrade(std::move(socket), ctx, opt);
        if (upgrade) {
            auto& tls = upgrade->tls;
            const auto& req = upgrade->request;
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

}  // namespace backend_server
