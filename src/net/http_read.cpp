// Reading the response body piece by piece.
#include "net/http_stream.hpp"

namespace ns::net::detail {

awaitable<std::string> StreamImpl::read_piece(std::size_t max_bytes) {
    std::string out(max_bytes, '\0');
    while (!parser.is_done()) {
        auto& body = parser.get().body();
        body.data = out.data();
        body.size = out.size();
        boost::system::error_code ec;
        co_await http::async_read_some(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
            const auto state = co_await asio::this_coro::cancellation_state;
            if (cancel_requested(state)) throw_cancelled();
            throw_io_failure(ec, ep.where(), ssl());
        }
        const std::size_t got = out.size() - parser.get().body().size;
        if (got > 0) {
            out.resize(got);
            co_return out;
        }
    }
    co_return std::string();
}

}  // namespace ns::net::detail
