#pragma once
// The RPC layer over the frame stream: dispatches each REQUEST as a task of its own against the
// method table (or, where that makes no difference the host can see, answers it within the
// receive loop's turn) and answers under the request's ID; completes its own pending requests;
// hands EVENTs to the event handler; sends the service's EVENTs. Event-loop thread only.
//
// What a host that stops reading costs is bounded here, in one place, admit_request_(): before
// the receive loop hands on a REQUEST, it waits while the replies and events waiting for the host
// (MessageStream::waiting_bytes()) are at MessageStream::kSendHighWater or more, until they fall
// below kSendLowWater; and, while any byte waits, while kMaxRequestsWhileBehind requests are
// still in progress (their replies come after the mark was read; with that many started, those
// that have not had their first turn get it before the next is judged). Meanwhile the receive
// loop reads nothing, so the host's further requests wait in its own socket. Requests already
// started run on and are answered; events and notifications still go (their producers bound
// them); a reset wakes the wait, at the link's end the writes fail and what waited goes with
// them, and cancelling the receive loop (shutdown) ends it.
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/completion.hpp"
#include "core/task.hpp"
#include "core/wait_queue.hpp"
#include "link/message_stream.hpp"
#include "link/rpc_handler.hpp"
#include "link/rpc_message.hpp"

namespace ns {

// The most content one reply or event may carry: its frame must fit a peer whose receive limit is
// the link's default, or that peer refuses it and resets the link.
inline constexpr std::size_t kMaxReplyContent = MessageStream::kMaxPeerPayload - HEADER_SIZE;

class RpcProtocol {
public:
    // Called inside the receive loop's processing with the content type and decoded content; must
    // return at once. The event is delivered once: the handler may take the content (a binary
    // event of tens of megabytes is then never copied).
    using EventHandler = std::function<void(std::uint8_t content_type, Content& content)>;

    RpcProtocol(Executor ex, MessageStream& message_stream);
    ~RpcProtocol();
    RpcProtocol(const RpcProtocol&) = delete;
    RpcProtocol& operator=(const RpcProtocol&) = delete;

    // While the host is behind, at most this many requests are in progress: with the mark, what
    // it can cost is bounded by the mark and this many replies.
    static constexpr std::size_t kMaxRequestsWhileBehind = 8;

    void register_method(const std::string& name, MethodHandler handler);
    void register_methods(const MethodTable& table);
    // Only "event", "connected" and "disconnected" exist; others throw "Event '{name}' is not supported."
    void register_event_handler(const std::string& event_name, EventHandler handler);

    // A request read into its handler and arguments, or into the answer it gets instead.
    struct Call;
    // What a request is answered with: a value ready now, or the call of its asynchronous handler,
    // which ends in one.
    using Reply = std::variant<Result, awaitable<Result>>;
    // The one dispatch: a request to its reply, the handler's result or the error reply its
    // failure maps to ("TypeError error: {e}" for arguments that do not fit, else the failure's own
    // text). An immediate handler runs here. A request that is not one at all throws.
    Reply handle_request(Call& call);

    awaitable<void> handle_message(Bytes buffer);
    // A large payload whose front came apart from its bulk (see payload_front).
    awaitable<void> handle_split_message(Bytes head, Bytes rest);
    void handle_response(const UuidBytes& req_id, const Content& response);
    void emit_event(std::uint8_t content_type, Content& content);

    // Replies and events whose content exceeds kMaxReplyContent fail here with a text that says so
    // (a reply then goes out as that error instead).
    awaitable<void> send_raw(std::uint8_t msg_type, std::uint8_t content_type, const UuidBytes& req_id,
                             Content data);
    awaitable<void> send_response(const UuidBytes& req_id, Content response,
                                  std::uint8_t content_type = RpcContentTypes::JSON);
    awaitable<void> send_text(std::string text);
    awaitable<void> send_json(Json data);
    awaitable<void> send_binary(Bytes data);
    // An EVENT handed to the stream without waiting: null once it has left whole, else the send's
    // outcome (written or queued in order either way). Throws as send_raw fails, before anything
    // is sent.
    std::shared_ptr<Completion<void>> submit_event(std::uint8_t content_type, Content data);

    // Requests of this end to the peer; the reply's "result", or its "error" as a failure.
    awaitable<Json> send_request(std::string method, Json params);
    awaitable<Json> send_request_binary(std::string method, Bytes binary_data, Json args);

    std::size_t pending_count() const { return pending_requests_.size(); }
    // Requests started as tasks of their own and not yet ended.
    std::size_t requests_in_progress() const { return admission_->in_progress; }
    // Cancels the requests still being handled and waits until they have ended.
    awaitable<void> shutdown();

private:
    // The requests in progress, and who waits for room to start another.
    struct Admission {
        std::size_t in_progress = 0;
        WaitQueue room;  // woken as the bytes waiting for the host fall and as requests end
    };
    // Counts a request task from its spawning until its end (also when it never runs).
    class InProgress {
    public:
        explicit InProgress(std::shared_ptr<Admission> a);
        InProgress(InProgress&& o) noexcept : a_(std::exchange(o.a_, nullptr)) {}
        InProgress& operator=(InProgress&&) = delete;
        ~InProgress();

    private:
        std::shared_ptr<Admission> a_;
    };

    // Waits until a request may start (see the top of this file).
    awaitable<void> admit_request_();
    awaitable<Json> await_reply(UuidBytes id, Bytes payload);
    // What a message at least this large leaves behind is freed off the event loop: its buffers
    // go back to the stream for the next large frame, the rest to the worker.
    static constexpr std::size_t kReleaseOffLoopFrom = std::size_t(1) << 20;

    Call read_call_(Content request);
    template <class Decode>
    static void read_binary_(Call& call, Decode decode);
    void resolve_(Call& call) const;
    std::shared_ptr<const MethodHandler> find_handler_(const Json& method) const;
    // Answers a request in the receive loop's turn or by a task of its own (see there).
    void dispatch_(const UuidBytes& req_id, Call call, bool large);
    void done_with_(Bytes buffer);
    void done_with_(Content content);
    void done_with_(Call call);
    static awaitable<void> turn_passed_();
    awaitable<void> run_request_(UuidBytes req_id, Call call, InProgress in_progress, bool large);
    awaitable<void> answer_(UuidBytes req_id, Call& call);
    // The asynchronous handler's outcome as its reply; the task's own cancellation passes on.
    awaitable<Result> finish_call_(awaitable<Result> call);
    awaitable<void> pass_on_own_cancellation_(const std::exception_ptr& failure);
    // The reply handed to the stream: null once it has left whole, else its outcome.
    std::shared_ptr<Completion<void>> submit_reply_(const UuidBytes& req_id, Result reply);
    awaitable<void> settle_reply_(UuidBytes req_id, std::shared_ptr<Completion<void>> sent);
    // The message's frame, written at once or queued: null once it has left (see MessageStream).
    std::shared_ptr<Completion<void>> submit_(std::uint8_t msg_type, std::uint8_t content_type,
                                              const UuidBytes& req_id, Content data);
    // A handler's result as its reply, the same way.
    std::shared_ptr<Completion<void>> submit_result_(const UuidBytes& req_id, Result result);

    Executor ex_;
    MessageStream& message_stream_;
    std::map<std::string, std::shared_ptr<const MethodHandler>, std::less<>> handlers_;
    std::map<std::string, std::shared_ptr<Completion<Json>>> pending_requests_;
    std::map<std::string, EventHandler> event_handlers_;
    std::shared_ptr<Admission> admission_ = std::make_shared<Admission>();
    TaskGroup requests_;  // one task per incoming request
};

}  // namespace ns
