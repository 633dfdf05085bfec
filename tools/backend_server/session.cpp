/*
 * Runs one connection from accepted socket to final count. read_upgrade does the handshake and
 * yields the request, then a loop reads messages one at a time, while events and call answers run
 * as separate tasks sharing the Session. Leaving the loop, by a break or by an exception from a
 * read, leads to the same ending: mark the session closed, cancel the tasks, wait for them, count
 * the connection.
 */
#include "session.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <iostream>
#include <memory>
#include <vector>

#include "connection.hpp"
#include "core/json.hpp"
#include "core/task.hpp"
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
            // Lifts the 20-second deadline set in read_upgrade, which would otherwise cut a
            // healthy session. The WebSocket timeouts set below take over.
            beast::get_lowest_layer(tls).expires_never();
            s = std::make_shared<Session>(WsStream(std::move(tls)), opt);
            s->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
            co_await s->ws.async_accept(req, asio::use_awaitable);
            std::cout << "connection opened" << (req.count(http::field::authorization) ? " with a token" : "")
                      << std::endl;
            tasks.push_back(ns::spawn(ex, send_events(s)));
            long count = 0;
            for (;;) {
                beast::flat_buffer in;
                co_await s->ws.async_read(in, asio::use_awaitable);
                ++count;
                const std::string text = beast::buffers_to_string(in.data());
                // Tested before the message is handled, unlike close_after. With 2, drop_after
                // answers two messages and drops on the third, while close_after handles the
                // second and then closes.
                if (opt.drop_after >= 0 && count > opt.drop_after) {
                    s->closed = true;
                    beast::get_lowest_layer(s->ws).socket().close();  // no closing handshake
                    std::cout << "connection dropped" << std::endl;
                    break;
                }
                if (text == "ping") {
                    if (!opt.ignore_pings) co_await s->send("pong");
                } else if (auto j = ns::parse_json(text); j && j->is_object() && j->contains("id")) {
                    // Spawned rather than awaited, so a delayed answer does not hold up reading or
                    // pings.
                    if (!opt.ignore_calls) tasks.push_back(ns::spawn(ex, answer_call(s, *j)));
                }
                if (opt.close_after >= 0 && count >= opt.close_after) {
                    // Waits for whoever holds the write lock, so the closing handshake does not
                    // start in the middle of their write.
                    auto guard = co_await s->write_lock.scoped_lock();
                    s->closed = true;
                    co_await s->ws.async_close(websocket::close_code::normal, asio::use_awaitable);
                    std::cout << "connection closed by server" << std::endl;
                    break;
                }
            }
        }
    } catch (const std::exception& e) {
        // Without a session the failure came during the handshake or the request, and it is not
        // logged.
        if (s) std::cout << "connection ended: " << e.what() << std::endl;
    }
    if (s) s->closed = true;
    // Cancel everything first and wait afterwards, so the tasks wind down side by side. Errors are
    // swallowed to make sure the count below is reached.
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
