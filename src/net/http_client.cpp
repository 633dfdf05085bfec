#include "net/http_client.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/beast/http.hpp>

#include "net/net_detail.hpp"

namespace ns::net {

using namespace detail;
namespace http = beast::http;

struct HttpResponseStream::Impl {
    virtual ~Impl() = default;
    virtual awaitable<void> exchange(http::request<http::string_body> request) = 0;
    virtual awaitable<std::string> read_piece(std::size_t max_bytes) = 0;

    Endpoint ep;
    Clock::time_point deadline;
    int status = 0;
    Headers headers;
};

namespace {

template <class Stream>
struct StreamImpl final : HttpResponseStream::Impl {
    template <class... A>
    explicit StreamImpl(A&&... a) : stream(std::forward<A>(a)...) {
        parser.body_limit(boost::none);
    }

    SSL* ssl() {
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            return nullptr;
        } else {
            return stream.native_handle();
        }
    }

    awaitable<void> exchange(http::request<http::string_body> request) override {
        co_await connect_tcp(beast::get_lowest_layer(stream), ep);
        if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) co_await tls_handshake(stream, ep);
        boost::system::error_code ec;
        co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            const bool cancelled = co_await cancelled_now();
            if (cancelled) throw_cancelled();
            throw_io_failure(ec, ep.where(), ssl());
        }
        const auto& msg = parser.get();
        status = static_cast<int>(msg.result_int());
        for (const auto& f : msg) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }

    awaitable<std::string> read_piece(std::size_t max_bytes) override {
        std::string out(max_bytes, '\0');
        while (!parser.is_done()) {
            auto& body = parser.get().body();
            body.data = out.data();
            body.size = out.size();
            boost::system::error_code ec;
            co_await http::async_read_some(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
            if (ec == http::error::need_buffer) ec = {};
            if (ec) {
                const bool cancelled = co_await cancelled_now();
                if (cancelled) throw_cancelled();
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

    Stream stream;
    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
};

awaitable<void> run_exchange(std::shared_ptr<HttpResponseStream::Impl> impl, http::request<http::string_body> r) {
    co_await impl->exchange(std::move(r));
}

awaitable<std::string> run_read(std::shared_ptr<HttpResponseStream::Impl> impl, std::size_t max_bytes) {
    co_return co_await impl->read_piece(max_bytes);
}

}  // namespace

HttpResponseStream::HttpResponseStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpResponseStream::HttpResponseStream(HttpResponseStream&&) noexcept = default;
HttpResponseStream& HttpResponseStream::operator=(HttpResponseStream&&) noexcept = default;
HttpResponseStream::~HttpResponseStream() = default;

awaitable<HttpResponseStream> HttpResponseStream::open(HttpRequest request) {
    const auto deadline = Clock::now() + request.time_limit;
    Endpoint ep = parse_url(request.url, "http", "https");
    const auto verb = http::string_to_verb(request.method);
    if (verb == http::verb::unknown) throw NetError(ErrorKind::other, "Unknown HTTP method " + request.method);

    http::request<http::string_body> r{verb, ep.target, 11};
    if (!find_header(request.headers, "Host")) r.set(http::field::host, ep.host_header());
    for (const auto& [name, value] : request.headers) r.insert(name, value);
    if (!request.body.empty() || verb != http::verb::get) {
        r.body() = std::move(request.body);
        r.prepare_payload();
    }

    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Impl> impl;
    if (ep.secure) {
        const TlsContext ctx = request.tls ? *request.tls : TlsContext::system_default();
        impl = std::make_shared<StreamImpl<beast::ssl_stream<beast::tcp_stream>>>(ex, native_context(ctx));
    } else {
        impl = std::make_shared<StreamImpl<beast::tcp_stream>>(ex);
    }
    impl->ep = ep;
    impl->deadline = deadline;
    co_await before(run_exchange(impl, std::move(r)), deadline, "HTTP request to " + ep.where());
    co_return HttpResponseStream(std::move(impl));
}

int HttpResponseStream::status() const { return impl_->status; }
const Headers& HttpResponseStream::headers() const { return impl_->headers; }

awaitable<std::string> HttpResponseStream::read_some(std::size_t max_bytes) {
    auto impl = impl_;
    co_return co_await before(run_read(impl, max_bytes == 0 ? 1 : max_bytes), impl->deadline,
                              "HTTP response from " + impl->ep.where());
}

awaitable<HttpResponse> http_request(HttpRequest request, std::size_t max_body) {
    auto stream = co_await HttpResponseStream::open(std::move(request));
    HttpResponse response;
    response.status = stream.status();
    response.headers = stream.headers();
    for (;;) {
        std::string piece = co_await stream.read_some(64 * 1024);
        if (piece.empty()) break;
        if (response.body.size() + piece.size() > max_body)
            throw NetError(ErrorKind::other, "HTTP response body larger than " + std::to_string(max_body) + " bytes");
        response.body += piece;
    }
    co_return response;
}

}  // namespace ns::net
