#include "core/audio_feed.hpp"

#include <algorithm>

#include "core/errors.hpp"

namespace ns {

AudioFeed::AudioFeed(Executor loop) : loop_(std::move(loop)) {}

AudioFeed::Segment& AudioFeed::open_segment() {
    if (pending_.empty() || pending_.back().ended) pending_.emplace_back();
    return pending_.back();
}

void AudioFeed::append(std::string_view bytes) {
    if (bytes.empty() || closed_ || abandoned()) return;
    received_ = true;
    {
        std::lock_guard lock(mutex_);
        open_segment().bytes.append(bytes);
    }
    arrived_.notify_all();
}

void AudioFeed::add_marks(std::vector<SpeechMark> marks) {
    if (marks.empty() || closed_ || abandoned()) return;
    {
        std::lock_guard lock(mutex_);
        auto& into = open_segment().marks;
        into.insert(into.end(), std::make_move_iterator(marks.begin()), std::make_move_iterator(marks.end()));
    }
    arrived_.notify_all();
}

void AudioFeed::end_segment() {
    {
        std::lock_guard lock(mutex_);
        if (pending_.empty() || pending_.back().ended) return;
        pending_.back().ended = true;
    }
    arrived_.notify_all();
}

void AudioFeed::finish() {
    if (closed_) return;
    {
        std::lock_guard lock(mutex_);
        if (!pending_.empty()) pending_.back().ended = true;
        finished_ = true;
    }
    arrived_.notify_all();
    close();
}

void AudioFeed::fail(std::string error) {
    if (closed_) return;
    failure_ = std::move(error);
    finish();
}

void AudioFeed::close() {
    closed_ = true;
    if (on_closed_) {
        auto hook = std::move(on_closed_);
        on_closed_ = nullptr;
        hook();
    }
}

awaitable<void> AudioFeed::wait_for_room(std::size_t ahead) {
    ahead = std::max<std::size_t>(ahead, 1);
    for (;;) {
        if (abandoned()) co_return;
        {
            std::lock_guard lock(mutex_);
            if (pending_.size() < ahead) co_return;
        }
        // Woken by every segment the player takes whole, and by abandon().
        const auto r = co_await room_.wait();
        if (r != WaitResult::woken) throw_cancelled();
    }
}

bool AudioFeed::abandoned() const { return abandoned_.load(); }

void AudioFeed::notify_room() { room_.notify_all(); }

AudioFeed::Piece AudioFeed::take(const std::atomic<bool>& stop, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const auto has_news = [&] {
        if (abandoned()) return true;
        if (pending_.empty()) return finished_;
        const auto& s = pending_.front();
        return !s.bytes.empty() || !s.marks.empty() || s.ended;
    };
    // The stop signal has no condition variable of its own: look at it every few milliseconds.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!has_news() && !stop.load()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        arrived_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                              std::chrono::milliseconds(2)));
    }
    Piece piece;
    piece.segment = taken_segments_;
    if (abandoned()) return piece;
    if (pending_.empty()) {
        piece.segment_end = piece.feed_end = finished_;
        return piece;
    }
    auto& s = pending_.front();
    piece.bytes = std::move(s.bytes);
    s.bytes.clear();
    piece.marks = std::move(s.marks);
    s.marks.clear();
    if (s.ended) {
        piece.segment_end = true;
        pending_.pop_front();
        ++taken_segments_;
        piece.feed_end = finished_ && pending_.empty();
        lock.unlock();
        if (auto self = weak_from_this().lock()) {
            asio::post(loop_, [self] { self->notify_room(); });
        }
    }
    return piece;
}

bool AudioFeed::ready() const {
    std::lock_guard lock(mutex_);
    if (pending_.empty()) return finished_;
    const auto& s = pending_.front();
    return !s.bytes.empty() || !s.marks.empty() || s.ended;
}

void AudioFeed::abandon() {
    if (abandoned_.exchange(true)) return;
    {
        std::lock_guard lock(mutex_);
        pending_.clear();  // what was never taken will never play
    }
    arrived_.notify_all();
    if (auto self = weak_from_this().lock()) {
        asio::post(loop_, [self] {
            self->room_.notify_all();
            if (self->on_abandoned) {
                auto hook = std::move(self->on_abandoned);
                self->on_abandoned = nullptr;
                hook();
            }
        });
    }
}

}  // namespace ns
