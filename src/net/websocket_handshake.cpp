// The opening handshake: TCP, TLS, then the upgrade.
#include "net/websocket_stream.hpp"

namespace ns::net::detail {

awaitable<void> WsImpl::handshake(const WebSocketOptions& options) {
    co_await connect_tcp(beast::get_lowest_layer(ws), ep);
    if (ws.next_layer().tls()) co_await tls_handshake(ws.next_layer().tls_stream(), ep);
    // The stream keeps this decorator and runs it when it builds the upgrade request, hence the
    // copy of the headers. set() replaces a field of the same name, so of two entries for one name
    // the last wins.
    ws.set_option(
        websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
            for (const auto& [name, value] : headers) req.set(name, value);
        }));
    // read_one() enforces the limit itself.
    ws.read_message_max(0);
    max_message = options.max_message_size;
    // Each message goes out as one frame, whatever its size.
    ws.auto_fragment(false);
    websocket::response_type res;
    boost::system::error_code ec;
    co_await ws.async_handshake(res, ep.host_header(), ep.target,
                                asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return;
    const auto state = co_await asio::this_coro::cancellation_state;
    // Cancellation also shows up as an error in ec, so it is told apart first; otherwise it would
    // be thrown as a failed handshake.
    if (cancel_requested(state)) throw_cancelled();
    if (ec == websocket::error::upgrade_declined) {
        Headers fields;
        // Repeated fields such as Set-Cookie each keep an entry of their own.
        for (const auto& f : res) fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
        const int status = static_cast<int>(res.result_int());
        throw NetError(ErrorKind::http_status,
                       "Server rejected WebSocket connection: HTTP " + std::to_string(status), status,
                       std::move(fields));
    }
    if (ec.category() == asio::error::get_ssl_category())
        throw NetError(ErrorKind::tls, "TLS failure with " + ep.where() + ": " + tls_failure_text(ec, ssl()),
                       tls_cause(ec, ssl()));
    throw NetError(ErrorKind::other, "WebSocket handshake with " + ep.where() + " failed: " + ec.message(),
                   ec.message());
}

}  // namespace ns::net::detail
