#include "session.hpp"

#include <stdexcept>

#include "link/crc32.hpp"
#include "link/frame_encoder.hpp"

namespace native_service::detail {

namespace {

using Kind = ns::FrameDecoder::Kind;

constexpr std::uint8_t kLengthCrcFailed = 1, kMessageCrcFailed = 2, kBufferOverflow = 3;

std::uint32_t u32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

void settle(const Session::Sent& done, std::exception_ptr failure) {
    if (!done) return;
    try {
        done(failure);
    } catch (...) {
        // The sender's fault stays with the sender.
    }
}

}  // namespace

Session::Session(std::unique_ptr<Connection> connection, SessionEvents events)
    : connection_(std::move(connection)), events_(std::move(events)) {}

Session::~Session() {
    close();
    join();
}

void Session::start() {
    writing_ = std::thread([this] { write_loop(); });
    reading_ = std::thread([this] { read_loop(); });
    writing_id_ = writing_.get_id();
    reading_id_ = reading_.get_id();
    {
        std::lock_guard lock(mutex_);
        started_ = true;
    }
    wake_.notify_all();
}

void Session::wait_started() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return started_; });
}

void Session::join() {
    if (reading_.joinable()) reading_.join();  // the reader joins the writer as the link ends
    if (writing_.joinable()) writing_.join();
}

bool Session::on_link_thread() const {
    const auto self = std::this_thread::get_id();
    return self == reading_id_ || self == writing_id_;
}

bool Session::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

void Session::send(ns::Bytes laid_out, Sent done) {
    std::exception_ptr refused;
    try {
        if (laid_out.size() < kFrameHead + kFrameTail)
            throw std::logic_error("a frame without room for its header");
        const std::size_t size = laid_out.size() - kFrameHead - kFrameTail;
        if (size > kMaxPayload)
            throw std::runtime_error("Message too large for the link: " + std::to_string(size) +
                                     " bytes, at most " + std::to_string(kMaxPayload));
        ns::FrameEncoder::seal_frame(laid_out);
        std::lock_guard lock(mutex_);
        if (closed_) throw std::runtime_error("the link is closed");
        frames_.push_back({std::move(laid_out), std::move(done)});
    } catch (...) {
        refused = std::current_exception();
    }
    if (refused) return settle(done, refused);
    wake_.notify_all();
}

void Session::close() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
    }
    wake_.notify_all();
    connection_->shutdown();
}

void Session::control(ns::Bytes unit) {
    {
        std::lock_guard lock(mutex_);
        controls_.push_back(std::move(unit));
    }
    wake_.notify_all();
}

void Session::reset_sends() {
    std::deque<Unit> given;
    {
        std::lock_guard lock(mutex_);
        given.swap(frames_);
    }
    for (auto& u : given)
        settle(u.done, std::make_exception_ptr(std::runtime_error("Send operation cancelled due to reset")));
}

void Session::log(const std::string& line) {
    if (!events_.log) return;
    try {
        events_.log(line);
    } catch (...) {
    }
}

void Session::write_loop() {
    wait_started();
    for (;;) {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return closed_ || !controls_.empty() || !frames_.empty(); });
        if (closed_) break;
        if (!controls_.empty()) {
            ns::Bytes unit = std::move(controls_.front());
            controls_.pop_front();
            lock.unlock();
            try {
                connection_->write(unit.data(), unit.size());
            } catch (const std::exception& e) {
                log(std::string("Failed to send error packet: ") + e.what());
            }
            continue;
        }
        Unit u = std::move(frames_.front());
        frames_.pop_front();
        lock.unlock();
        std::exception_ptr failure;
        try {
            connection_->write(u.bytes.data(), u.bytes.size());
        } catch (...) {
            failure = std::current_exception();
        }
        u.bytes = ns::Bytes();  // freed before the sender hears of it
        settle(u.done, failure);
    }
    // What never left fails, in the order it was sent.
    std::deque<Unit> left;
    {
        std::lock_guard lock(mutex_);
        left.swap(frames_);
        controls_.clear();
    }
    for (auto& u : left) settle(u.done, std::make_exception_ptr(std::runtime_error("the link closed")));
}

void Session::read_loop() {
    wait_started();
    try {
        for (;;) {
            const std::size_t n = reader_.read_size();
            std::uint8_t* into = reader_.prepare(n);
            std::size_t got = 0;
            try {
                got = connection_->read(into, n);
            } catch (...) {
                reader_.commit(0);
                throw;
            }
            reader_.commit(got);
            if (got == 0) break;
            process();
        }
    } catch (const std::exception& e) {
        log(std::string("[MessageStream] Error in receive loop: ") + e.what());
    }
    end();
}

void Session::end() {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        closed_ = true;
    }
    wake_.notify_all();
    connection_->shutdown();
    if (writing_.joinable()) writing_.join();  // its sends have all been settled
    if (events_.ended) {
        try {
            events_.ended();
        } catch (...) {
        }
    }
}

bool LinkReader::look_ahead() {
    if (decoder_.expected_length()) return false;
    const std::uint8_t* at = decoder_.buffer().data();
    const std::size_t size = decoder_.buffered();
    if (size < 8) return false;
    if (!decoder_.protocol_mode()) {
        if (!confirm_due_ || u32(at) != ns::FrameDecoder::kProtocolHeader) return false;
        const std::size_t n = u32(at + 4);
        if (n > ns::FrameDecoder::kMaxProtocolMessage) return false;  // read as a header, whose CRC fails
        if (size < 8 + n) return true;
        // In protocol mode the decoder judges it; what follows an accepted one is dropped as ever.
        const ns::Bytes unit(at, at + 8 + n);
        decoder_.enter_protocol_mode();
        decoder_.feed(unit.data(), unit.size());
        return false;
    }
    // An error packet: a 5-byte frame with a sound length header, its payload EE EE EE EE <code>.
    if (u32(at) != 5 || u32(at + 4) != ns::crc32(at, 4)) return false;
    if (size < 17) return true;
    if (u32(at + 8) != ns::FrameDecoder::kErrorHeader) return false;
    const ns::Bytes unit(at, at + 17);
    decoder_.leave_protocol_mode();
    decoder_.feed(unit.data(), unit.size());
    return false;
}

ns::FrameDecoder::Event LinkReader::next() {
    if (look_ahead()) return {};
    ns::FrameDecoder::Event e = decoder_.next();
    if (e.kind == Kind::frame && e.crc_failed) confirm_due_ = true;  // our MESSAGE_CRC_FAILED answers it
    if (e.kind == Kind::reset_confirmed || e.kind == Kind::error_packet) confirm_due_ = false;
    return e;
}

void Session::process() {
    for (;;) {
        ns::FrameDecoder::Event e = reader_.next();
        switch (e.kind) {
            case Kind::need_more:
                return;
            case Kind::frame: {
                ns::Bytes payload = std::move(e.payload);
                if (e.crc_failed) {
                    log("[MessageStream] Message CRC check failed: expected " + std::to_string(e.received) +
                        ", got " + std::to_string(e.calculated));
                    control(ns::FrameEncoder::error_packet(kMessageCrcFailed));
                    if (events_.undecodable) events_.undecodable(payload, true);
                    break;
                }
                auto m = ns::decode_message_from(payload);
                if (!m) {
                    if (events_.undecodable) events_.undecodable(payload, false);
                } else if (events_.message) {
                    events_.message(std::move(*m));
                }
                // A JSON or TEXT payload stays here: its storage can hold the next large frame.
                if (payload.capacity() > 0) reader_.recycle(std::move(payload));
                break;
            }
            case Kind::error_packet:
                log("Received error packet: " + ns::FrameDecoder::error_name(e.code));
                reset_sends();
                control(ns::FrameEncoder::protocol_message("RESET_CONFIRM"));
                break;
            case Kind::reset_confirmed:
                log("Received reset confirmation");
                break;
            case Kind::protocol_ignored:
                break;
            case Kind::non_protocol_dropped:
                log("[MessageStream] Dropping non-protocol data in protocol mode");
                break;
            case Kind::buffer_overflow:
                log("Buffer size: " + std::to_string(e.size) + " exceeds maximum allowed limit");
                reset_sends();
                control(ns::FrameEncoder::error_packet(kBufferOverflow));
                break;
            case Kind::length_crc_failed:
                log("[MessageStream] Length header CRC check failed: expected " + std::to_string(e.received) +
                    ", got " + std::to_string(e.calculated));
                reset_sends();
                control(ns::FrameEncoder::error_packet(kLengthCrcFailed));
                break;
            case Kind::invalid_length:
                // No code means this; BUFFER_OVERFLOW is the nearest, and any packet gets its RESET_CONFIRM.
                log("[MessageStream] Invalid length header: " + std::to_string(e.size));
                reset_sends();
                control(ns::FrameEncoder::error_packet(kBufferOverflow));
                break;
        }
    }
}

}  // namespace native_service::detail
