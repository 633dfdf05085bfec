#include "link/rpc_protocol.hpp"

#include "link/frame_encoder.hpp"

namespace ns {

namespace {

Json error_reply(const std::string& text) {
    Json j = Json::object();
    j["error"] = text;
    return j;
}

std::uint8_t content_type_of(const Result& r) {
    if (std::holds_alternative<Bytes>(r)) return RpcContentTypes::BINARY;
    const Json& j = std::get<Json>(r);
    if (j.is_object()) return RpcContentTypes::JSON;
    if (j.is_string()) return RpcContentTypes::TEXT;
    return RpcContentTypes::JSON;
}

Content to_content(Result r) {
    if (auto* b = std::get_if<Bytes>(&r)) return std::move(*b);
    return std::move(std::get<Json>(r));
}

// A request turned into its method name and call arguments, or the reason it could not be.
struct Call {
    Json method;
    CallArgs args;
    std::optional<std::string> decode_error;
};

}  // namespace

RpcProtocol::RpcProtocol(Executor ex, MessageStream& message_stream)
    : ex_(ex), message_stream_(message_stream), requests_(std::move(ex)) {
    for (const char* name : {"event", "connected", "disconnected"}) event_handlers_[name] = nullptr;
    message_stream_.on_message = [this](Bytes payload) { return handle_message(std::move(payload)); };
}

void RpcProtocol::register_method(const std::string& name, MethodHandler handler) {
    handlers_[name] = std::move(handler);
}

void RpcProtocol::register_methods(const MethodTable& table) {
    for (const auto& [name, handler] : table.rows()) handlers_[name] = handler;
}

void RpcProtocol::register_event_handler(const std::string& event_name, EventHandler handler) {
    auto it = event_handlers_.find(event_name);
    if (it == event_handlers_.end()) throw Error("Event '" + event_name + "' is not supported.");
    it->second = std::move(handler);
}

awaitable<void> RpcProtocol::handle_message(Bytes buffer) {
    auto message = decode_message(std::move(buffer));
    if (!message) co_return;
    switch (message->type) {
        case RpcTypes::REQUEST:
            requests_.spawn(handle_request(message->id, std::move(message->content)));
            break;
        case RpcTypes::RESPONSE:
            handle_response(message->id, message->content);
            break;
        case RpcTypes::EVENT:
            emit_event(message->content_type, message->content);
            break;
        default:
            break;
    }
    co_return;
}

awaitable<void> RpcProtocol::handle_request(UuidBytes req_id, Content request) {
    Call call;
    if (auto* bytes = std::get_if<Bytes>(&request)) {
        try {
            BinaryRequest br = decode_binary_request(std::move(*bytes));
            if (!br.params.is_array()) throw Error("params must be a JSON array");
            call.method = br.method;
            call.args.positional.emplace_back(std::move(br.data));
            for (auto& p : br.params) call.args.positional.emplace_back(std::move(p));
        } catch (const std::exception& e) {
            call.decode_error = e.what();
        }
        if (call.decode_error) {
            co_await send_response(req_id, error_reply("Failed to decode binary request: " + *call.decode_error));
            co_return;
        }
    } else if (auto* json = std::get_if<Json>(&request); json && json->is_object()) {
        call.method = json->contains("method") ? (*json)["method"] : Json(nullptr);
        if (call.method.is_array() || call.method.is_object()) throw Error("method must be a name");
        // Moved out, never copied: params may hold megabytes.
        Json params = Json::array();
        if (auto it = json->find("params"); it != json->end()) params = std::move(*it);
        auto handler = call.method.is_string() ? handlers_.find(call.method.get<std::string>()) : handlers_.end();
        const bool named = handler != handlers_.end() && handler->second.named_options;
        if (named && params.is_array() && !params.empty() && params[0].is_object()) {
            call.args.named = std::move(params[0]);
        } else if (params.is_array()) {
            for (auto& p : params) call.args.positional.emplace_back(std::move(p));
        } else {
            call.args.positional.emplace_back(std::move(params));
        }
    } else {
        throw Error("request content is neither a JSON object nor a binary request");
    }

    auto it = call.method.is_string() ? handlers_.find(call.method.get<std::string>()) : handlers_.end();
    if (it == handlers_.end()) {
        co_await send_response(req_id, error_reply("Method not found: " + display_text(call.method)));
        co_return;
    }

    std::optional<std::string> failure;
    std::exception_ptr aborted;
    try {
        const MethodHandler handler = it->second;  // the table may change; the call keeps its copy
        Result result;
        if (handler.immediate) {
            result = handler.call_now(call.args);
        } else {
            result = co_await handler.call_async(std::move(call.args));
        }
        const auto type = content_type_of(result);
        Content content = to_content(std::move(result));
        co_await send_response(req_id, std::move(content), type);
    } catch (const TypeError& e) {
        failure = std::string("TypeError error: ") + e.what();
    } catch (...) {
        auto e = std::current_exception();
        if (is_cancellation(e)) aborted = e;
        failure = describe(e);
    }
    // An aborted operation is our own cancellation only when this task was asked to stop;
    // otherwise it is a failure the host hears about.
    if (aborted) {
        const auto state = co_await asio::this_coro::cancellation_state;
        const bool cancelled = cancel_requested(state);
        if (cancelled) std::rethrow_exception(aborted);
    }
    if (failure) co_await send_response(req_id, error_reply(*failure));
    co_return;
}

awaitable<void> RpcProtocol::shutdown() {
    requests_.cancel_all();
    co_await requests_.join();
}

void RpcProtocol::handle_response(const UuidBytes& req_id, const Content& response) {
    auto it = pending_requests_.find(uuid_text(req_id));
    if (it == pending_requests_.end()) return;
    auto done = it->second;
    pending_requests_.erase(it);
    const Json* reply = std::get_if<Json>(&response);
    if (reply && reply->is_object() && reply->contains("error")) {
        const Json& e = (*reply)["error"];
        done->set_exception(std::make_exception_ptr(Error(display_text(e))));
    } else if (reply && reply->is_object()) {
        done->set_value(reply->contains("result") ? (*reply)["result"] : Json(nullptr));
    } else {
        done->set_exception(std::make_exception_ptr(Error("reply is not a JSON object")));
    }
}

void RpcProtocol::emit_event(std::uint8_t content_type, const Content& content) {
    auto& handler = event_handlers_["event"];
    if (!handler) return;
    try {
        handler(content_type, content);
    } catch (...) {
        // A failing event handler must not disturb the link.
    }
}

awaitable<void> RpcProtocol::send_raw(std::uint8_t msg_type, std::uint8_t content_type, const UuidBytes& req_id,
                                      Content data) {
    const bool crc = message_stream_.enable_crc();
    const std::size_t head = FrameEncoder::frame_head(crc), tail = FrameEncoder::frame_tail(crc);
    Bytes frame = encode_message_in_room(msg_type, content_type, req_id, std::move(data), head, tail);
    if (const std::size_t content = frame.size() - head - tail - HEADER_SIZE; content > kMaxReplyContent) {
        throw Error(std::string(msg_type == RpcTypes::RESPONSE ? "Reply" : "Message") + " too large for the link: " +
                    std::to_string(content) + " bytes, at most " + std::to_string(kMaxReplyContent));
    }
    co_await message_stream_.send_laid_out(std::move(frame));
}

awaitable<void> RpcProtocol::send_response(const UuidBytes& req_id, Content response, std::uint8_t content_type) {
    co_await send_raw(RpcTypes::RESPONSE, content_type, req_id, std::move(response));
}

awaitable<void> RpcProtocol::send_text(std::string text) {
    co_await send_raw(RpcTypes::EVENT, RpcContentTypes::TEXT, uuid4(), std::move(text));
}

awaitable<void> RpcProtocol::send_json(Json data) {
    co_await send_raw(RpcTypes::EVENT, RpcContentTypes::JSON, uuid4(), std::move(data));
}

awaitable<void> RpcProtocol::send_binary(Bytes data) {
    co_await send_raw(RpcTypes::EVENT, RpcContentTypes::BINARY, uuid4(), std::move(data));
}

awaitable<Json> RpcProtocol::await_reply(UuidBytes id, Bytes payload) {
    const std::string key = uuid_text(id);
    auto done = std::make_shared<Completion<Json>>();
    pending_requests_[key] = done;
    std::exception_ptr send_failure;
    try {
        co_await message_stream_.send(std::move(payload));
    } catch (...) {
        send_failure = std::current_exception();
    }
    if (send_failure) {
        pending_requests_.erase(key);
        std::rethrow_exception(send_failure);
    }
    co_return co_await done->wait();
}

awaitable<Json> RpcProtocol::send_request(std::string method, Json params) {
    const UuidBytes id = uuid4();
    Json content = Json::object();
    content["method"] = std::move(method);
    content["params"] = std::move(params);
    co_return co_await await_reply(id, encode_message(RpcTypes::REQUEST, RpcContentTypes::JSON, id, content));
}

awaitable<Json> RpcProtocol::send_request_binary(std::string method, Bytes binary_data, Json args) {
    const UuidBytes id = uuid4();
    Bytes content = encode_binary_request(method, args, binary_data);
    co_return co_await await_reply(id, encode_message(RpcTypes::REQUEST, RpcContentTypes::BINARY, id, content));
}

}  // namespace ns
