#include "link/receive_buffer.hpp"

#include <algorithm>

#include "core/memory.hpp"

namespace ns {

std::size_t ReceiveBuffer::read_size(std::size_t missing) {
    return std::clamp(missing, kReadSize, kMaxReadSize);
}

void ReceiveBuffer::compact_() {
    if (start_ == 0) return;
    std::copy(storage_.begin() + std::ptrdiff_t(start_), storage_.begin() + std::ptrdiff_t(end_),
              storage_.begin());
    end_ -= start_;
    start_ = 0;
}

std::uint8_t* ReceiveBuffer::prepare(std::size_t n) {
    // Move the unconsumed bytes down once they are outweighed by the consumed ones, and always
    // before growing, so storage stays within about twice the bytes actually held.
    if (start_ > 0 && (start_ >= end_ / 2 || storage_.size() < end_ + n)) compact_();
    if (storage_.size() < end_ + n) storage_.resize(end_ + n);
    read_pending_ = true;
    return storage_.data() + end_;
}

void ReceiveBuffer::commit(std::size_t got) {
    read_pending_ = false;
    end_ += got;
}

void ReceiveBuffer::append(const std::uint8_t* data, std::size_t n) {
    if (n == 0) return;
    std::copy(data, data + n, prepare(n));
    commit(n);
}

void ReceiveBuffer::consume(std::size_t n) {
    start_ += n;
    if (start_ >= end_) clear();
}

void ReceiveBuffer::clear() {
    // A read is writing at end_: the storage must stay where it is, so only drop what is before.
    if (read_pending_) {
        start_ = end_;
        return;
    }
    start_ = end_ = 0;
}

void ReceiveBuffer::reserve_frame(std::size_t need) {
    if (size() >= need) return;
    compact_();
    const std::size_t room = need + kReadSize;  // the last read may ask for a little more
    if (storage_.capacity() < room && spare_.size() >= room) {
        std::copy(storage_.begin(), storage_.begin() + std::ptrdiff_t(end_), spare_.begin());
        storage_ = std::move(spare_);
        spare_ = Bytes();
        return;
    }
    storage_.reserve(room);
    advise_huge_pages(storage_.data(), storage_.capacity());
}

Bytes ReceiveBuffer::recycle(Bytes storage) {
    if (storage.capacity() < kRecycleFrom || storage.capacity() <= spare_.capacity()) return storage;
    storage.resize(storage.capacity());  // the few bytes past the payload, once
    std::swap(storage, spare_);
    ++recycled_;
    return storage;
}

Bytes ReceiveBuffer::take(std::size_t length, std::size_t consumed) {
    if (start_ == 0 && length >= kReadSize && !read_pending_) {
        // The common large-frame case: the payload is not copied, only what came after it.
        Bytes after(storage_.begin() + std::ptrdiff_t(consumed), storage_.begin() + std::ptrdiff_t(end_));
        Bytes payload = std::move(storage_);
        payload.resize(length);
        storage_ = std::move(after);
        start_ = 0;
        end_ = storage_.size();
        return payload;
    }
    Bytes payload(data(), data() + length);
    consume(consumed);
    return payload;
}

Bytes ReceiveBuffer::take_front(std::size_t n) {
    Bytes front(data(), data() + n);
    start_ += n;
    compact_();
    return front;
}

}  // namespace ns
