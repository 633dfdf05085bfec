// backend_server: a reference back-end for the service, its tests and its demo. A WebSocket server
// over TLS on /ws that answers "ping" with "pong", serves "process_openai_request" and
// "key_derive_sha512" calls, sends events on request, and can misbehave on purpose (refuse the
// upgrade, drop or close the connection, answer late or never) so every path of the client runs.
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <fstream>
#include <iostream>
#include <string>

#include "core/task.hpp"
#include "options.hpp"
#include "session.hpp"
#include "test_pki.hpp"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using ns::awaitable;
using namespace backend_server;

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(f), {}};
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
            const auto pki = make_test_pki({"localhost", "127.0.0.1", "::1"});
            std::ofstream(opt.ca_out, std::ios::binary | std::ios::trunc) << pki.ca_pem;
            ctx.use_certificate_chain(asio::buffer(pki.server_cert_pem));
            ctx.use_private_key(asio::buffer(pki.server_key_pem), ssl::context::pem);
            std::cout << "CA certificate written to " << opt.ca_out << std::endl;
        }
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address(opt.host), opt.port));
        std::cout << "backend_server listening on " << opt.host << ":" << acceptor.local_endpoint().port()
                  << std::endl;

        std::atomic<long> ended{0};
        asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&](auto, int) { io.stop(); });
        // The acceptor and every connection, ended and joined before their objects go.
        ns::TaskGroup connections(io.get_executor());
        connections.spawn([](tcp::acceptor& acc, ssl::context& ctx, const Options& opt,
                             std::atomic<long>& ended, ns::TaskGroup& group) -> awaitable<void> {
            for (;;) {
                tcp::socket sock = co_await acc.async_accept(asio::use_awaitable);
                // Events go out as they happen, not held back for the client's delayed ACK.
                boost::system::error_code ignored;
                sock.set_option(tcp::no_delay(true), ignored);
                group.spawn(serve(std::move(sock), ctx, opt, ended));
            }
        }(acceptor, ctx, opt, ended, connections));
        while (io.run_one() > 0)
            if (opt.max_connections >= 0 && ended >= opt.max_connections) break;
        connections.cancel_all();
        auto joined = ns::spawn(io.get_executor(), connections.join());
        io.restart();
        // A connection ends at its next wait; a peer that never lets it is not waited for long.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!joined.done() && io.run_one_until(deadline) > 0) {
        }
    } catch (const std::exception& e) {
        std::cerr << "backend_server: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
