#include "shell/rpc_client.hpp"

#include "shell/platform_pipe.hpp"

namespace ns {

awaitable<Bytes> NamedPipeAdapter::read(std::size_t n) { co_return co_await named_pipe_client.read(n); }

awaitable<std::size_t> NamedPipeAdapter::read_into(std::uint8_t* dst, std::size_t n) {
    co_return co_await named_pipe_client.read_into(dst, n);
}

awaitable<void> NamedPipeAdapter::write(Bytes data) {
    co_await named_pipe_client.write(std::move(data));
    co_return;
}

RpcClient::RpcClient(Executor ex, std::string name)
    : RpcClient(ex, make_named_pipe_client(ex, name)) {}

RpcClient::RpcClient(Executor ex, std::unique_ptr<BaseNamedPipeClient> transport)
    : pipe_name(transport->pipe_name),
      client(std::move(transport)),
      adapter(std::make_unique<NamedPipeAdapter>(*client)),
      messageStream(std::make_unique<MessageStream>(ex, *adapter)),
      rpcProtocol(std::make_unique<RpcProtocol>(ex, *messageStream)),
      ex_(ex),
      tasks_(std::move(ex)) {}

void RpcClient::register_method(const std::string& name, MethodHandler handler) {
    rpcProtocol->register_method(name, std::move(handler));
}

void RpcClient::register_event(const std::string& event_name, RpcProtocol::EventHandler handler) {
    rpcProtocol->register_event_handler(event_name, std::move(handler));
}

awaitable<bool> RpcClient::connect() {
    co_await client->connect();
    messageStream->start_receiving();
    receiving_started_ = true;
    co_await sendText("Hello, RPC Server!");
    co_return true;
}

awaitable<void> RpcClient::sendText(std::string text) { co_await rpcProtocol->send_text(std::move(text)); }
awaitable<void> RpcClient::sendJson(Json data) { co_await rpcProtocol->send_json(std::move(data)); }
awaitable<void> RpcClient::sendBinary(Bytes data) { co_await rpcProtocol->send_binary(std::move(data)); }

awaitable<Json> RpcClient::sendRequest(std::string method, Json params) {
    co_return co_await rpcProtocol->send_request(std::move(method), std::move(params));
}

awaitable<void> RpcClient::write(Bytes data) {
    co_await client->write(std::move(data));
    co_return;
}

awaitable<void> RpcClient::run_forever() {
    if (!client->connected) throw Error("Client not connected");
    if (!receiving_started_) {
        messageStream->start_receiving();
        receiving_started_ = true;
    }
    auto receiving = messageStream->receive_task();
    // Cancellation of the wait ends serving like the end of the link: close and return normally.
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    // How the receive loop ended was reported where it ended.
    if (receiving.valid()) co_await failure_of(receiving.join());
    const auto state = co_await asio::this_coro::cancellation_state;
    if (cancel_requested(state)) messageStream->stop_receiving();
    co_await client->close();
    co_await asio::this_coro::throw_if_cancelled(throws);
}

awaitable<void> RpcClient::shutdown() {
    messageStream->stop_receiving();
    tasks_.cancel_all();
    co_await tasks_.join();
    co_await rpcProtocol->shutdown();
    co_await messageStream->shutdown();
}

awaitable<void> RpcClient::close() {
    messageStream->stop_receiving();
    messageStream->destroy();
    co_await client->close();
    co_return;
}

}  // namespace ns
