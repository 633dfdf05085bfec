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
    decoder_.split_payload = split;
    on_split_message_ = std::move(on_split);
}

Bytes MessageStream::recycle(Bytes storage) {
    if (ending_) return storage;  // no keeper may start while shutdown() joins the others
    Bytes rest = decoder_.recycle(std::move(storage));
    if (decoder_.buffer().has_spare() && (!spare_keeper_.valid() || spare_keeper_.done()))
        spare_keeper_ = tasks_.spawn(expire_spare_());
    return rest;
}

awaitable<void> MessageStream::expire_spare_() {
    while (decoder_.buffer().has_spare()) {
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
                read_failure = std::current_exception();
            }
            decoder_.commit(got);
            if (read_failure) std::rethrow_exception(read_failure);
            if (got == 0) break;
            co_await process_buffer_();
        }
    } catch (...) {
        failure = std::current_exception();
    }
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

awaitable<void> MessageStream::send(Bytes data) {
    const auto done = submit(WriteUnit{FrameEncoder::frame(data, decoder_.enable_crc()), {}, {}, {}});
    if (done) co_await done->wait();
}

bool MessageStream::can_send_now() const {
    return send_queue_.empty() && !in_flight_ && reader_writer_.can_write_now();
}

namespace {

std::shared_ptr<Completion<void>> failed_send(std::exception_ptr e) {
    auto failed = std::make_shared<Completion<void>>();
    failed->set_exception(std::move(e));
    return failed;
}

}  // namespace

std::shared_ptr<Completion<void>> MessageStream::submit(WriteUnit frame) {
    if (can_send_now()) {
        try {
            if (frame.file && !reader_writer_.can_write_files()) read_file_into_body(frame);
        } catch (...) {
            return failed_send(std::current_exception());
        }
        return write_direct_(frame);
    }
    auto done = std::make_shared<Completion<void>>();
    queued_bytes_ += frame.size();
    send_queue_.push_back(Pending{std::move(frame), done});
    send_wakeup_.notify_one();
    if (!send_task_.valid() || send_task_.done()) send_task_ = tasks_.spawn(send_loop_(send_generation_));
    return done;
}

std::shared_ptr<Completion<void>> MessageStream::write_direct_(WriteUnit& frame) {
    // No hand-over to the send loop: the frame leaves from its sender's own turn.
    const std::size_t size = frame.size();
    bool whole = false;
    try {
        whole = reader_writer_.write_now(frame);
    } catch (...) {
        return failed_send(std::current_exception());
    }
    if (whole) return nullptr;
    auto done = std::make_shared<Completion<void>>();
    in_flight_ = done;
    handed_bytes_ += size;  // the whole unit: the transport does not say how much of it it owes
    tasks_.spawn(finish_direct_(send_generation_, done, size));
    return done;
}

awaitable<void> MessageStream::finish_direct_(std::uint64_t generation,
                                              std::shared_ptr<Completion<void>> done, std::size_t size) {
    const auto failure = co_await failure_of(reader_writer_.finish_write());
    written_(size);
    if (generation == send_generation_) {  // else a reset or destroy has failed it already
        in_flight_.reset();
        send_wakeup_.notify_one();
    }
    if (failure) {
        done->set_exception(failure);
    } else {
        done->set_value();
    }
}

awaitable<void> MessageStream::send_loop_(std::uint64_t generation) {
    for (;;) {
        while (send_queue_.empty() || in_flight_) {
            const auto r = co_await send_wakeup_.wait();
            if (r == WaitResult::cancelled) throw_cancelled();
            if (generation != send_generation_) co_return;
        }
        if (generation != send_generation_) co_return;
        Pending item = std::move(send_queue_.front());
        send_queue_.pop_front();
        const std::size_t size = item.frame.size();
        queued_bytes_ -= size;
        in_flight_ = item.done;
        handed_bytes_ += size;
        std::exception_ptr failure;
        try {
            co_await send_internal_(std::move(item.frame));
        } catch (...) {
            failure = std::current_exception();
        }
        written_(size);
        if (generation != send_generation_) co_return;  // reset or destroy already failed it
        in_flight_.reset();
        const auto state = co_await asio::this_coro::cancellation_state;
        const bool cancelled = cancel_requested(state);
        if (failure && cancelled) std::rethrow_exception(failure);
        if (failure) {
            item.done->set_exception(failure);
        } else {
            item.done->set_value();
        }
    }
}

// The one place a queued unit meets the transport: at once and in parts where the transport can
// write now, else as one buffer through its turn.
awaitable<void> MessageStream::send_internal_(WriteUnit frame) {
    if (frame.file && !reader_writer_.can_write_files()) read_file_into_body(frame);
    if (reader_writer_.can_write_now()) {
        if (!reader_writer_.write_now(frame)) co_await reader_writer_.finish_write();
        co_return;
    }
    co_await reader_writer_.write(joined(std::move(frame)));
}

// A control write that fails is reported and the stream goes on; a cancelled one ends the caller.
awaitable<void> MessageStream::send_control_(WriteUnit bytes, std::string what) {
    const auto failure = co_await failure_of(send_internal_(std::move(bytes)));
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

void MessageStream::stop_send_loop_(const char* reason) {
    ++send_generation_;
    send_task_.cancel();
    send_task_ = {};
    auto error = std::make_exception_ptr(Error(reason));
    if (in_flight_) {
        in_flight_->set_exception(error);
        in_flight_.reset();
    }
    while (!send_queue_.empty()) {
        send_queue_.front().done->set_exception(error);
        send_queue_.pop_front();
    }
    queued_bytes_ = 0;
    drained_();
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
    stop_send_loop_("Send operation cancelled due to reset");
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
    ending_ = true;
    stop_receiving();
    stop_send_loop_("MessageStream destroyed");
    tasks_.cancel_all();
    co_await tasks_.join();
}

}  // namespace ns
