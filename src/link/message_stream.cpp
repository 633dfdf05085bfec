#include "link/message_stream.hpp"

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/offload.hpp"

namespace ns {

MessageStream::MessageStream(Executor ex, ReadWriteInterface& reader_writer, std::size_t max_buffer_size,
                             bool enable_crc)
    : ex_(ex), reader_writer_(reader_writer), decoder_(max_buffer_size, enable_crc), tasks_(std::move(ex)) {}

// The owner awaits shutdown() first; the group's own destructor then only has ended tasks to drop.
MessageStream::~MessageStream() = default;

// ---- receiving ----

void MessageStream::split_large_payloads(FrameDecoder::PayloadSplit split, SplitMessageCallback on_split) {
    // The two belong together: with a splitter but no callback, process_buffer_ drops the frames
    // that were split. Payloads left whole still go to on_message.
    decoder_.split_payload = split;
    on_split_message_ = std::move(on_split);
}

Bytes MessageStream::recycle(Bytes storage) {
    if (ending_) return storage;  // no keeper may start while shutdown() joins the others
    Bytes rest = decoder_.recycle(std::move(storage));
    // One keeper at a time is enough, since a running one loops for as long as there is a spare.
    if (decoder_.buffer().has_spare() && (!spare_keeper_.valid() || spare_keeper_.done()))
        spare_keeper_ = tasks_.spawn(expire_spare_());
    return rest;
}

awaitable<void> MessageStream::expire_spare_() {
    while (decoder_.buffer().has_spare()) {
        // The count is sampled before the sleep to tell whether the spare was renewed meanwhile.
        // If it reads 7 before and 8 after, the spare stays for another spare_kept; if it still
        // reads 7, the spare is dropped.
        const std::uint64_t kept = decoder_.buffer().recycled();
        co_await sleep_for(spare_kept);
        if (decoder_.buffer().recycled() == kept) release_off_loop(decoder_.drop_spare());
    }
}

void MessageStream::start_receiving() {
    if (receive_task_.valid()) return;
    receive_task_ = tasks_.spawn(receive_loop_());
}

void MessageStream::stop_receiving() {
    // Clearing the handle below is what lets a later start_receiving() start a fresh loop.
    if (!receive_task_.valid()) return;
    receive_task_.cancel();
    receive_task_ = {};
}

awaitable<void> MessageStream::receive_loop_() {
    std::exception_ptr failure;
    try {
        for (;;) {
            const std::size_t n = decoder_.read_size();
            std::uint8_t* into = decoder_.prepare(n);
            std::size_t got = 0;
            std::exception_ptr read_failure;
            try {
                got = co_await reader_writer_.read_into(into, n);
            } catch (...) {
                // Kept instead of thrown on, so that commit() follows prepare() after a failed
                // read as well, with got still 0.
                read_failure = std::current_exception();
            }
            decoder_.commit(got);
            if (read_failure) std::rethrow_exception(read_failure);
            // A read of 0 bytes means the end of the stream; the loop ends without an error line.
            if (got == 0) break;
            // The next read waits until every buffered event is handled, so a slow callback holds
            // back reading.
            co_await process_buffer_();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Queried here because co_await is not allowed inside a catch handler. A cancelled loop ends
    // without a message, as its failure is only the stop that was asked for.
    const auto state = co_await asio::this_coro::cancellation_state;
    const bool cancelled = cancel_requested(state);
    if (failure && !cancelled) console::line("[MessageStream] Error in receive loop: " + describe(failure));
    co_return;
}

awaitable<void> MessageStream::process_buffer_() {
    using Kind = FrameDecoder::Kind;
    for (;;) {
        FrameDecoder::Event e = decoder_.next();
        if (e.kind == Kind::need_more) co_return;
        if (e.kind == Kind::frame) {
            if (e.crc_failed) {
                console::line("[MessageStream] Message CRC check failed: expected " +
                              std::to_string(e.received) + ", got " + std::to_string(e.calculated));
                co_await send_error_("MESSAGE_CRC_FAILED");
            }
            if (!e.head.empty()) {
                if (on_split_message_) {
                    auto callback = on_split_message_;  // destroy() may clear the member while we wait
                    co_await callback(std::move(e.head), std::move(e.payload));
                }
            } else if (on_message) {
                auto callback = on_message;
                co_await callback(std::move(e.payload));
            }
        } else if (e.kind == Kind::error_packet) {
            console::line("Received error packet: " + error_name(e.code));
            reset();
            co_await send_reset_confirm_();
            decoder_.leave_protocol_mode();
        } else if (e.kind == Kind::reset_confirmed) {
            console::line("Received reset confirmation");
        } else if (e.kind == Kind::non_protocol_dropped) {
            console::line("[MessageStream] Dropping non-protocol data in protocol mode");
        } else if (e.kind == Kind::buffer_overflow) {
            console::line("Buffer size: " + std::to_string(e.size) + " exceeds maximum allowed limit");
            co_await send_error_("BUFFER_OVERFLOW");
            reset();
        } else if (e.kind == Kind::length_crc_failed) {
            console::line("[MessageStream] Length header CRC check failed: expected " +
                          std::to_string(e.received) + ", got " + std::to_string(e.calculated));
            co_await send_error_("LENGTH_CRC_FAILED");
            reset();
        } else if (e.kind == Kind::invalid_length) {
            console::line("[MessageStream] Invalid length header: " + std::to_string(e.size));
            // No code exists for this case; without a notice the peer would never send the
            // RESET_CONFIRM this end now waits for. BUFFER_OVERFLOW is the nearest meaning.
            co_await send_error_("BUFFER_OVERFLOW");
            reset();
        }
        // protocol_ignored: nothing to say or write.
    }
}

// ---- sending ----
//
// The one writer of the link. One unit is in flight at a time and leaves whole before the next
// starts, whatever happens to its send (a reset fails the send, not the unit: a frame cut short
// would put the link out of step; its send completes when it has). A unit is tried at once from its sender's turn when nothing is
// queued or in flight; what the transport did not take is owed here and written by the send
// loop, which then takes the queue in order. Error packets and "RESET_CONFIRM" go at the front of
// the queue, right behind the unit in flight.

awaitable<void> MessageStream::send(Bytes data) {
    const auto done = submit(WriteUnit{FrameEncoder::frame(data, decoder_.enable_crc()), {}, {}, {}});
    if (done) co_await done->wait();
}

bool MessageStream::can_send_now() const { return send_queue_.empty() && !in_flight_; }

namespace {

std::shared_ptr<Completion<void>> failed_send(std::exception_ptr e) {
    auto failed = std::make_shared<Completion<void>>();
    failed->set_exception(std::move(e));
    return failed;
}

}  // namespace

std::shared_ptr<Completion<void>> MessageStream::submit(WriteUnit frame) {
    if (ending_) return failed_send(std::make_exception_ptr(Error("MessageStream destroyed")));
    if (!can_send_now()) return enqueue_(Pending{std::move(frame), nullptr, true}, false);
    // No hand-over to the send loop: the frame leaves from its sender's own turn.
    std::uint64_t taken = 0;
    try {
        if (frame.file && !reader_writer_.can_write_files()) read_file_into_body(frame);
        taken = reader_writer_.write_some_now(frame, 0);
    } catch (...) {
        return failed_send(std::current_exception());
    }
    if (taken == frame.size()) return nullptr;
    auto done = std::make_shared<Completion<void>>();
    handed_bytes_ += frame.size();
    in_flight_ = Pending{std::move(frame), done, true};
    taken_ = taken;
    tried_ = true;
    wake_send_loop_();
    return done;
}

std::shared_ptr<Completion<void>> MessageStream::enqueue_(Pending item, bool control) {
    item.done = std::make_shared<Completion<void>>();
    auto done = item.done;
    // No loop starts while shutdown() joins the others.
    if (ending_) {
        done->set_exception(std::make_exception_ptr(Error("MessageStream destroyed")));
        return done;
    }
    if (control) {
        send_queue_.push_front(std::move(item));
    } else {
        queued_bytes_ += item.frame.size();
        send_queue_.push_back(std::move(item));
    }
    wake_send_loop_();
    return done;
}

void MessageStream::wake_send_loop_() {
    send_wakeup_.notify_one();
    if (!send_task_.valid() || send_task_.done()) send_task_ = tasks_.spawn(send_loop_());
}

awaitable<void> MessageStream::send_loop_() {
    for (;;) {
        // A unit its sender began while the loop waited is in flight already.
        while (!in_flight_ && send_queue_.empty()) {
            if (co_await send_wakeup_.wait() == WaitResult::cancelled) throw_cancelled();
        }
        if (!in_flight_) {
            Pending item = std::move(send_queue_.front());
            send_queue_.pop_front();
            if (item.counted) {
                queued_bytes_ -= item.frame.size();
                handed_bytes_ += item.frame.size();
            }
            in_flight_ = std::move(item);
            taken_ = 0;
            tried_ = false;
        }
        std::exception_ptr failure;
        try {
            WriteUnit& unit = in_flight_->frame;
            if (!tried_) {
                tried_ = true;
                if (unit.file && !reader_writer_.can_write_files()) read_file_into_body(unit);
                taken_ = reader_writer_.write_some_now(unit, 0);
            }
            while (taken_ < unit.size()) taken_ += co_await reader_writer_.write_some(unit, taken_);

        } catch (...) {
            failure = std::current_exception();
        }
        Pending item = std::move(*in_flight_);
        in_flight_.reset();
        unit_ended_.notify_all();
        if (item.counted) written_(item.frame.size());
        const auto state = co_await asio::this_coro::cancellation_state;
        if (failure && cancel_requested(state)) {
            if (item.done) item.done->set_exception(failure);
            std::rethrow_exception(failure);
        }
        if (!item.done) continue;  // a reset or destroy has failed its send already
        if (failure) {
            item.done->set_exception(failure);
        } else {
            item.done->set_value();
        }
    }
}

awaitable<void> MessageStream::finish_sending(std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while ((in_flight_ || !send_queue_.empty()) && send_task_.valid() && !send_task_.done()) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        if (co_await unit_ended_.wait(left) == WaitResult::cancelled) break;
    }
}

// A control write that fails is reported and the stream goes on; a cancelled one ends the caller.
awaitable<void> MessageStream::send_control_(WriteUnit bytes, std::string what) {
    const auto done = enqueue_(Pending{std::move(bytes), nullptr, false}, true);
    const auto failure = co_await failure_of(done->wait());
    if (!failure) co_return;
    const auto state = co_await asio::this_coro::cancellation_state;
    const bool cancelled = cancel_requested(state);
    if (cancelled) std::rethrow_exception(failure);
    console::line("Failed to send " + what + ": " + describe(failure));
}

awaitable<void> MessageStream::send_protocol_message_(std::string message) {
    // Named, not a temporary inside the co_await: g++ 12 destroys such an aggregate twice.
    WriteUnit unit{FrameEncoder::protocol_message(message), {}, {}, {}};
    co_await send_control_(std::move(unit), "protocol message '" + message + "'");
}

awaitable<void> MessageStream::send_error_(std::string_view error_type) {
    WriteUnit unit{FrameEncoder::error_packet(error_code(error_type), decoder_.enable_crc()), {}, {}, {}};
    co_await send_control_(std::move(unit), "error packet");
}

awaitable<void> MessageStream::send_reset_confirm_() { co_await send_protocol_message_("RESET_CONFIRM"); }

void MessageStream::fail_sends_(const char* reason) {
    auto error = std::make_exception_ptr(Error(reason));
    // The unit in flight leaves whole all the same (the peer's reader stays in step), so its send
    // completes as its write ends: a reply the reset caught there is not answered twice.
    // Error packets and "RESET_CONFIRM" waiting to go are the handshake itself: they stay.
    std::deque<Pending> kept;
    for (auto& item : send_queue_) {
        if (item.counted) {
            item.done->set_exception(error);
        } else {
            kept.push_back(std::move(item));
        }
    }
    send_queue_ = std::move(kept);
    queued_bytes_ = 0;
    drained_();
}

void MessageStream::stop_send_loop_(const char* reason) {
    // The handle stays until the loop has ended, so that no second loop starts beside it.
    send_task_.cancel();
    fail_sends_(reason);
    for (auto& item : send_queue_) item.done->set_exception(std::make_exception_ptr(Error(reason)));
    send_queue_.clear();
    if (in_flight_) {
        if (in_flight_->done) in_flight_->done->set_exception(std::make_exception_ptr(Error(reason)));
        in_flight_->done.reset();
    }
}

void MessageStream::written_(std::size_t size) {
    handed_bytes_ -= size;
    drained_();
}

void MessageStream::drained_() {
    if (on_drain) on_drain();
}

void MessageStream::reset() {
    console::line("[MessageStream] Resetting stream state");
    decoder_.enter_protocol_mode();
    fail_sends_("Send operation cancelled due to reset");
    console::line("[MessageStream] Stream state reset complete");
}

void MessageStream::destroy() {
    stop_receiving();
    stop_send_loop_("MessageStream destroyed");
    decoder_.discard();
    on_message = nullptr;
    on_split_message_ = nullptr;
    on_drain = nullptr;
    decoder_.split_payload = nullptr;
    console::line("[MessageStream] Destroyed");
}

awaitable<void> MessageStream::shutdown() {
    // Set before the join, so that a recycle() during it cannot spawn a new keeper into the group.
    ending_ = true;
    stop_receiving();
    stop_send_loop_("MessageStream destroyed");
    // Also reaches the tasks that the two stops above leave out, namely the spare keeper and any
    // finish_direct_, whose handle is not kept.
    tasks_.cancel_all();
    co_await tasks_.join();
}

}  // namespace ns
