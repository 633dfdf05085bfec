#include "link/rpc_protocol.hpp"

#include <cstring>

#include "core/offload.hpp"
#include "link/crc32.hpp"
#include "link/frame_encoder.hpp"

namespace ns {

namespace {

Json error_reply(const std::string& text) {
    Json j = Json::object();
    j["error"] = text;
    return j;
}

// A JSON result's content type: a string goes out as TEXT.
std::uint8_t content_type_of(const Json& j) {
    return j.is_string() ? RpcContentTypes::TEXT : RpcContentTypes::JSON;
}

// A message's content must fit what a host takes: a larger one would make it reset the link.
void check_size(std::uint8_t msg_type, std::uint64_t content) {
    static_assert(ReplyBody::kMaxSize == kMaxReplyContent);
    if (content <= kMaxReplyContent) return;
    throw Error(std::string(msg_type == RpcTypes::RESPONSE ? "Reply" : "Message") +
                " too large for the link: " + std::to_string(content) + " bytes, at most " +
                std::to_string(kMaxReplyContent));
}

// A reply whose content is `body`, where it lies, as a frame around it: the headers in front, the
// trailer behind, the payload's CRC joined from the header's and the content's (computed over
// the content only when it is not known; a file is then read).
WriteUnit body_frame(std::uint8_t type, const UuidBytes& id, ReplyBody body, bool crc) {
    const std::size_t head = FrameEncoder::frame_head(crc);
    WriteUnit unit{Bytes(head + HEADER_SIZE), std::move(body.bytes), std::move(body.file), Bytes()};
    std::uint8_t* header = unit.front.data() + head;
    header[0] = type;
    header[1] = RpcContentTypes::BINARY;
    std::memcpy(header + 2, id.data(), id.size());
    std::uint32_t payload_crc = 0;
    if (crc) {
        if (!body.crc) {
            read_file_into_body(unit);
            body.crc = crc32(unit.body.data(), unit.body.size());
        }
        const std::uint64_t size = unit.size() - unit.front.size();
        payload_crc = crc32_combine(crc32(header, HEADER_SIZE), *body.crc, size);
    }
    FrameEncoder::seal_unit(unit, crc, payload_crc);
    return unit;
}

}  // namespace

// A request turned into its handler and call arguments, or into the answer it gets instead.
struct RpcProtocol::Call {
    Json method;
    CallArgs args;
    std::shared_ptr<const MethodHandler> handler;  // null: answered with `reply`
    std::optional<Json> reply;                     // an error reply decided while reading it
    std::exception_ptr fault;                      // not a request at all: its task fails with this
    Content leftover;                              // what the arguments were taken from
};

RpcProtocol::RpcProtocol(Executor ex, MessageStream& message_stream)
    : ex_(ex), message_stream_(message_stream), requests_(std::move(ex)) {
    for (const char* name : {"event", "connected", "disconnected"}) event_handlers_[name] = nullptr;
    message_stream_.on_message = [this](Bytes payload) { return handle_message(std::move(payload)); };
    message_stream_.split_large_payloads(payload_front, [this](Bytes head, Bytes rest) {
        return handle_split_message(std::move(head), std::move(rest));
    });
    message_stream_.on_drain = [a = admission_] { a->room.notify_all(); };
}

RpcProtocol::~RpcProtocol() { message_stream_.on_drain = nullptr; }

void RpcProtocol::register_method(const std::string& name, MethodHandler handler) {
    // Registering a name again replaces the entry. A call that has already resolved its handler
    // shares ownership of the old one and finishes with it.
    handlers_[name] = std::make_shared<const MethodHandler>(std::move(handler));
}

void RpcProtocol::register_methods(const MethodTable& table) {
    for (const auto& [name, handler] : table.rows())
        handlers_[name] = std::make_shared<const MethodHandler>(handler);
}

void RpcProtocol::register_event_handler(const std::string& event_name, EventHandler handler) {
    auto it = event_handlers_.find(event_name);
    if (it == event_handlers_.end()) throw Error("Event '" + event_name + "' is not supported.");
    it->second = std::move(handler);
}

RpcProtocol::InProgress::InProgress(std::shared_ptr<Admission> a) : a_(std::move(a)) { ++a_->in_progress; }

RpcProtocol::InProgress::~InProgress() {
    if (!a_) return;
    --a_->in_progress;
    a_->room.notify_all();
}

awaitable<void> RpcProtocol::admit_request_() {
    const auto a = admission_;
    // Once over the mark, it waits for the low one: a request per reply written would keep the
    // host exactly at the mark, waking the loop for every frame.
    bool over = false;
    for (;;) {
        const std::size_t waiting = message_stream_.waiting_bytes();
        if (waiting >= MessageStream::kSendHighWater) over = true;
        if (waiting < MessageStream::kSendLowWater) over = false;
        const bool crowded = a->in_progress >= kMaxRequestsWhileBehind;
        if (!over && !(crowded && waiting > 0)) {
            if (!crowded || tasks_awaiting_first_turn(ex_) == 0) co_return;
            // Requests that have not had their first turn may be replying in it: let them, then
            // judge by what they left waiting.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            continue;
        }
        const auto r = co_await a->room.wait();
        if (r == WaitResult::cancelled) throw_cancelled();
    }
}

awaitable<void> RpcProtocol::handle_message(Bytes buffer) {
    const bool large = buffer.size() >= kReleaseOffLoopFrom;
    auto message = decode_message_from(buffer);
    if (large) done_with_(std::move(buffer));
    if (!message) co_return;
    switch (message->type) {
        case RpcTypes::REQUEST:
            co_await admit_request_();
            dispatch_(message->id, read_call_(std::move(message->content)), large);
            break;
        case RpcTypes::RESPONSE:
            handle_response(message->id, message->content);
            // The waiter it completed resumes in a later turn, as no task: an empty task after
            // it keeps the requests behind it from being answered first (see dispatch_).
            requests_.spawn(turn_passed_());
            break;
        case RpcTypes::EVENT:
            emit_event(message->content_type, message->content);
            break;
        default:
            break;
    }
    if (large) done_with_(std::move(message->content));
}

awaitable<void> RpcProtocol::handle_split_message(Bytes head, Bytes rest) {
    // Only what payload_front sets apart comes here: a BINARY event or binary request, whose
    // bulk goes on in the buffer it arrived in.
    if (head.size() < HEADER_SIZE || head[1] != RpcContentTypes::BINARY) co_return;
    UuidBytes id;
    std::memcpy(id.data(), head.data() + 2, id.size());
    if (head[0] == RpcTypes::REQUEST) {
        co_await admit_request_();
        const std::string_view front(reinterpret_cast<const char*>(head.data()) + HEADER_SIZE,
                                     head.size() - HEADER_SIZE);
        Call call;
        read_binary_(call, [&] { return decode_binary_request(front, std::move(rest)); });
        if (!call.reply) resolve_(call);
        dispatch_(id, std::move(call), true);
    } else if (head[0] == RpcTypes::EVENT) {
        Content content = std::move(rest);
        emit_event(RpcContentTypes::BINARY, content);
        done_with_(std::move(content));
    }
}

// What a large message leaves behind: its buffers go back to the stream for the next large frame,
// everything else is freed on the worker (a parsed request of millions of members takes the loop
// a fraction of a second to free).
void RpcProtocol::done_with_(Bytes buffer) {
    // What recycle hands back is judged by capacity, not size, because an emptied buffer can still
    // own a large allocation.
    Bytes rest = message_stream_.recycle(std::move(buffer));
    if (rest.capacity() >= kReleaseOffLoopFrom) release_off_loop(std::move(rest));
}

void RpcProtocol::done_with_(Content content) {
    if (auto* bytes = std::get_if<Bytes>(&content)) return done_with_(std::move(*bytes));
    release_off_loop(std::move(content));
}

// Binary arguments are picked out first so that their buffers can serve the stream again; the
// remaining arguments and the leftover content then go to the worker together.
void RpcProtocol::done_with_(Call call) {
    for (auto& arg : call.args.positional)
        if (auto* bytes = std::get_if<Bytes>(&arg)) done_with_(std::move(*bytes));
    call.handler.reset();  // the table's own, whose last owner this may be: it stays on the loop
    release_off_loop(std::move(call));
}

// The order the host sees is that of one task per request: each request is a task of its own and
// replies leave in the order they finish; the greeting and notifications are tasks too, so a
// task spawned before the request (a notification, what an event's handler started) runs first.
// A request is answered within the receive loop's own turn, without a task, only where its task
// would have done exactly the same: its reply is ready without waiting (an immediate handler, or
// a reply decided while reading it), no task of the loop is waiting for its first turn, and the
// reply can leave at once. That is where the speed of a small request comes from.
void RpcProtocol::dispatch_(const UuidBytes& req_id, Call call, bool large) {
    const bool in_turn = !call.fault && (!call.handler || call.handler->immediate) &&
                         tasks_awaiting_first_turn(ex_) == 0 && message_stream_.can_send_now();
    if (!in_turn) {
        requests_.spawn(run_request_(req_id, std::move(call), InProgress(admission_), large));
        return;
    }
    auto sent = submit_reply_(req_id, std::get<Result>(handle_request(call)));
    if (sent) requests_.spawn(settle_reply_(req_id, std::move(sent)));
    if (large) done_with_(std::move(call));
}

awaitable<void> RpcProtocol::turn_passed_() { co_return; }

awaitable<void> RpcProtocol::run_request_(UuidBytes req_id, Call call, InProgress, bool large) {
    const auto failure = co_await failure_of(answer_(req_id, call));
    if (large) done_with_(std::move(call));
    if (failure) std::rethrow_exception(failure);
}

awaitable<void> RpcProtocol::answer_(UuidBytes req_id, Call& call) {
    Reply reply = handle_request(call);
    Result value;
    if (auto* later = std::get_if<awaitable<Result>>(&reply)) {
        value = co_await finish_call_(std::move(*later));
    } else {
        value = std::get<Result>(std::move(reply));
    }
    const auto sent = submit_reply_(req_id, std::move(value));
    if (sent) co_await settle_reply_(req_id, sent);
}

namespace {

// The error reply a failure of a request maps to, the one place that says how.
Json failure_reply(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const TypeError& t) {
        return error_reply(std::string("TypeError error: ") + t.what());
    } catch (...) {
        return error_reply(describe(e));
    }
}

}  // namespace

RpcProtocol::Reply RpcProtocol::handle_request(Call& call) {
    if (call.fault) std::rethrow_exception(call.fault);
    if (!call.handler) return Result(std::move(*call.reply));
    try {
        if (!call.handler->immediate) return call.handler->call_async(std::move(call.args));
        return call.handler->call_now(call.args);
    } catch (...) {
        return Result(failure_reply(std::current_exception()));
    }
}

awaitable<Result> RpcProtocol::finish_call_(awaitable<Result> call) {
    std::exception_ptr failure;
    try {
        co_return co_await std::move(call);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await pass_on_own_cancellation_(failure);
    co_return failure_reply(failure);
}

// An aborted operation is our own cancellation only when this task was asked to stop; otherwise
// it is a failure the host hears about.
awaitable<void> RpcProtocol::pass_on_own_cancellation_(const std::exception_ptr& failure) {
    if (!is_cancellation(failure)) co_return;
    const auto state = co_await asio::this_coro::cancellation_state;
    const bool cancelled = cancel_requested(state);
    if (cancelled) std::rethrow_exception(failure);
}

std::shared_ptr<Completion<void>> RpcProtocol::submit_reply_(const UuidBytes& req_id, Result reply) {
    try {
        return submit_result_(req_id, std::move(reply));
    } catch (...) {
        // A result that cannot be sent (too large for the link) is answered as a failure.
        try {
            return submit_(RpcTypes::RESPONSE, RpcContentTypes::JSON, req_id,
                           failure_reply(std::current_exception()));
        } catch (...) {
            auto failed = std::make_shared<Completion<void>>();
            failed->set_exception(std::current_exception());
            return failed;
        }
    }
}

// A reply whose sending fails is answered with that failure's text in its place.
awaitable<void> RpcProtocol::settle_reply_(UuidBytes req_id, std::shared_ptr<Completion<void>> sent) {
    const auto failure = co_await failure_of(sent->wait());
    if (!failure) co_return;
    co_await pass_on_own_cancellation_(failure);
    co_await send_response(req_id, failure_reply(failure));
}

// Serves whole and split requests alike, with decode supplying the parsed form. Failures become an
// error reply instead of a fault, since the request's id is known and the sender can be told. The
// data becomes the first positional argument and the params follow it: data D with params [1, "a"]
// calls the handler with D, 1, "a".
template <class Decode>
void RpcProtocol::read_binary_(Call& call, Decode decode) {
    std::optional<std::string> decode_error;
    try {
        BinaryRequest br = decode();
        if (!br.params.is_array()) throw Error("params must be a JSON array");
        call.method = br.method;
        call.args.positional.emplace_back(std::move(br.data));
        for (auto& p : br.params) call.args.positional.emplace_back(std::move(p));
    } catch (const std::exception& e) {
        decode_error = e.what();
    }
    if (decode_error) call.reply = error_reply("Failed to decode binary request: " + *decode_error);
}

// Leaves the call with either a handler or a reply, which answer_now_ and answer_call_ rely on
// when they dereference reply without checking it. A missing, null or numeric method also ends as
// "Method not found".
void RpcProtocol::resolve_(Call& call) const {
    // The call keeps its own handler: the table may change while it runs.
    call.handler = find_handler_(call.method);
    if (!call.handler) call.reply = error_reply("Method not found: " + display_text(call.method));
}

RpcProtocol::Call RpcProtocol::read_call_(Content request) {
    Call call;
    if (auto* bytes = std::get_if<Bytes>(&request)) {
        read_binary_(call, [&] { return decode_binary_request(std::move(*bytes)); });
        if (call.reply) return call;
    } else if (auto* json = std::get_if<Json>(&request); json && json->is_object()) {
        call.method = json->contains("method") ? (*json)["method"] : Json(nullptr);
        if (call.method.is_array() || call.method.is_object()) {
            call.fault = std::make_exception_ptr(Error("method must be a name"));
            return call;
        }
        // Moved out, never copied: params may hold megabytes.
        Json params = Json::array();
        if (auto it = json->find("params"); it != json->end()) params = std::move(*it);
        auto handler = find_handler_(call.method);
        const bool named = handler && handler->named_options;
        if (named && params.is_array() && !params.empty() && params[0].is_object()) {
            call.args.named = std::move(params[0]);
        } else if (params.is_array()) {
            for (auto& p : params) call.args.positional.emplace_back(std::move(p));
        } else {
            call.args.positional.emplace_back(std::move(params));
        }
    } else {
        call.fault =
            std::make_exception_ptr(Error("request content is neither a JSON object nor a binary request"));
        return call;
    }
    resolve_(call);
    call.leftover = std::move(request);
    return call;
}

std::shared_ptr<const MethodHandler> RpcProtocol::find_handler_(const Json& method) const {
    if (!method.is_string()) return nullptr;
    auto it = handlers_.find(method.get_ref<const std::string&>());
    return it == handlers_.end() ? nullptr : it->second;
}

awaitable<void> RpcProtocol::shutdown() {
    // Cancelling comes first; join alone would wait for every handler to finish by itself.
    requests_.cancel_all();
    co_await requests_.join();
}

void RpcProtocol::handle_response(const UuidBytes& req_id, const Content& response) {
    auto it = pending_requests_.find(uuid_text(req_id));
    if (it == pending_requests_.end()) return;
    // The entry is removed before the completion is set, so a second response with the same id
    // finds nothing and is ignored, as is one with an unknown id.
    auto done = it->second;
    pending_requests_.erase(it);
    const Json* reply = std::get_if<Json>(&response);
    // The presence of "error" decides, even if its value is null or a "result" stands beside it. A
    // reply object with neither completes with null.
    if (reply && reply->is_object() && reply->contains("error")) {
        const Json& e = (*reply)["error"];
        done->set_exception(std::make_exception_ptr(Error(display_text(e))));
    } else if (reply && reply->is_object()) {
        done->set_value(reply->contains("result") ? (*reply)["result"] : Json(nullptr));
    } else {
        done->set_exception(std::make_exception_ptr(Error("reply is not a JSON object")));
    }
}

void RpcProtocol::emit_event(std::uint8_t content_type, Content& content) {
    auto& handler = event_handlers_["event"];
    if (!handler) return;
    try {
        handler(content_type, content);
    } catch (...) {
        // A failing event handler must not disturb the link.
    }
}

std::shared_ptr<Completion<void>> RpcProtocol::submit_(std::uint8_t msg_type, std::uint8_t content_type,
                                                       const UuidBytes& req_id, Content data) {
    const bool crc = message_stream_.enable_crc();
    const std::size_t head = FrameEncoder::frame_head(crc), tail = FrameEncoder::frame_tail(crc);
    Bytes frame = encode_message_in_room(msg_type, content_type, req_id, std::move(data), head, tail);
    check_size(msg_type, frame.size() - head - tail - HEADER_SIZE);
    FrameEncoder::seal_frame(frame, crc);
    return message_stream_.submit(WriteUnit{std::move(frame), {}, {}, {}});
}

std::shared_ptr<Completion<void>> RpcProtocol::submit_result_(const UuidBytes& req_id, Result result) {
    if (auto* bytes = std::get_if<Bytes>(&result))
        return submit_(RpcTypes::RESPONSE, RpcContentTypes::BINARY, req_id, std::move(*bytes));
    if (auto* json = std::get_if<Json>(&result)) {
        const std::uint8_t type = content_type_of(*json);  // before the value is moved into the call
        return submit_(RpcTypes::RESPONSE, type, req_id, std::move(*json));
    }
    auto& body = std::get<ReplyBody>(result);
    check_size(RpcTypes::RESPONSE, body.size());
    return message_stream_.submit(
        body_frame(RpcTypes::RESPONSE, req_id, std::move(body), message_stream_.enable_crc()));
}

awaitable<void> RpcProtocol::send_raw(std::uint8_t msg_type, std::uint8_t content_type,
                                      const UuidBytes& req_id, Content data) {
    const auto sent = submit_(msg_type, content_type, req_id, std::move(data));
    if (sent) co_await sent->wait();
}

awaitable<void> RpcProtocol::send_response(const UuidBytes& req_id, Content response,
                                           std::uint8_t content_type) {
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

std::shared_ptr<Completion<void>> RpcProtocol::submit_event(std::uint8_t content_type, Content data) {
    return submit_(RpcTypes::EVENT, content_type, uuid4(), std::move(data));
}

awaitable<Json> RpcProtocol::await_reply(UuidBytes id, Bytes payload) {
    const std::string key = uuid_text(id);
    auto done = std::make_shared<Completion<Json>>();
    pending_requests_[key] = done;
    // The entry goes with the call however it ends: answered, its send failed, or its caller
    // cancelled (a reply arriving later then finds nothing and is dropped).
    struct Forget {
        std::map<std::string, std::shared_ptr<Completion<Json>>>& pending;
        const std::string& key;
        const std::shared_ptr<Completion<Json>>& done;
        ~Forget() {
            if (auto it = pending.find(key); it != pending.end() && it->second == done) pending.erase(it);
        }
    } forget{pending_requests_, key, done};
    co_await message_stream_.send(std::move(payload));
    co_return co_await done->wait();
}

awaitable<Json> RpcProtocol::send_request(std::string method, Json params) {
    const UuidBytes id = uuid4();
    Json content = Json::object();
    content["method"] = std::move(method);
    content["params"] = std::move(params);
    // The id in the frame is also the key of the pending entry, which is how the reply finds this
    // caller. Requests go to the stream without passing submit_, so its size limit does not apply
    // to them.
    co_return co_await await_reply(id, encode_message(RpcTypes::REQUEST, RpcContentTypes::JSON, id, content));
}

awaitable<Json> RpcProtocol::send_request_binary(std::string method, Bytes binary_data, Json args) {
    const UuidBytes id = uuid4();
    Bytes content = encode_binary_request(method, args, binary_data);
    co_return co_await await_reply(id,
                                   encode_message(RpcTypes::REQUEST, RpcContentTypes::BINARY, id, content));
}

}  // namespace ns
