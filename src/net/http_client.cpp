#include "net/http_client.hpp"

#include <algorithm>
#include <cstdint>

#include "net/http_stream.hpp"

namespace ns::net {

using namespace detail;

namespace {

awaitable<void> run_exchange(std::shared_ptr<HttpResponseStream::Impl> impl,
                             http::request<http::string_body> r) {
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
    if (verb == http::verb::unknown)
        throw NetError(ErrorKind::other, "Unknown HTTP method " + request.method);

    http::request<http::string_body> r{verb, ep.target, 11};
    if (!find_header(request.headers, "Host")) r.set(http::field::host, ep.host_header());
    for (const auto& [name, value] : request.headers) r.insert(name, value);
    if (!request.body.empty() || verb != http::verb::get) {
        r.body() = std::move(request.body);
        r.prepare_payload();
    }

    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<StreamImpl> made;
    if (ep.secure) {
        const TlsContext ctx = request.tls ? *request.tls : TlsContext::system_default();
        made = std::make_shared<StreamImpl>(ex, native_context(ctx));
    } else {
        made = std::make_shared<StreamImpl>(ex);
    }
    made->parser.header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(request.max_head, UINT32_MAX)));
    std::shared_ptr<Impl> impl = std::move(made);
    impl->ep = ep;
    impl->deadline = deadline;
    co_await before(run_exchange(impl, std::move(r)), deadline, "HTTP request to " + ep.where());
    co_return HttpResponseStream(std::move(impl));
}

int HttpResponseStream::status() const { return impl_->status; }
const Headers& HttpResponseStream::headers() const { return impl_->headers; }

awaitable<std::string> HttpResponseStream::read_some(std::size_t max_bytes) {
    auto impl = impl_;
    // A request for 0 bytes is raised to 1, because http_request takes an empty piece as the end
    // of the body.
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
            throw NetError(ErrorKind::other,
                           "HTTP response body larger than " + std::to_string(max_body) + " bytes");
        response.body += piece;
    }
    co_return response;
}

}  // namespace ns::net
