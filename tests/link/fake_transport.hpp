#pragma once
// An in-memory transport for the frame stream: serves scripted reads in chosen chunk sizes (never
// across two fed segments, so a test decides where reads end) and records every write as a unit.
// With the script empty a read waits for more (drive the loop with poll(): waiting tasks hold work).
#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/completion.hpp"
#include "core/errors.hpp"
#include "core/wait_queue.hpp"
#include "link/read_write_interface.hpp"

namespace ns::test {

class FakeTransport : public ReadWriteInterface {
public:
    std::size_t chunk = 4096;  // largest read served
    std::vector<Bytes> writes;
    std::size_t reads_served = 0;  // non-empty reads handed out so far
    std::size_t largest_read_request = 0;
    std::set<std::size_t> failing_writes;  // indices into writes whose write throws "write broke"
    std::size_t fail_from = SIZE_MAX;      // ... and every write from this index on, as on a closed link
    std::set<std::size_t> aborted_writes;  // ... whose write fails with operation_aborted, uncancelled
    std::shared_ptr<Completion<void>> write_gate;  // while set, writes wait on it after being recorded
    bool direct = false;
    std::size_t takes_at_once = SIZE_MAX;
    std::shared_ptr<Completion<void>> rest_gate;
    std::size_t rests_finished = 0;

    void feed(Bytes b) { push({Kind::data, std::move(b), {}}); }
    void feed_eof() { push({Kind::eof, {}, {}}); }
    void feed_error(std::string text) { push({Kind::fail, {}, std::move(text)}); }
    bool script_empty() const { return script_.empty(); }

    awaitable<Bytes> read(std::size_t n) override {
        largest_read_request = std::max(largest_read_request, n);
        while (script_.empty()) {
            const auto r = co_await wake_.wait();
            if (r == WaitResult::cancelled) throw_cancelled();
        }
        Step& s = script_.front();
        if (s.kind == Kind::eof) {
            script_.pop_front();
            co_return Bytes{};
        }
        if (s.kind == Kind::fail) {
            const std::string text = s.error;
            script_.pop_front();
            throw Error(text);
        }
        const std::size_t k = std::min({n, chunk, s.bytes.size() - s.offset});
        Bytes out(s.bytes.begin() + static_cast<std::ptrdiff_t>(s.offset),
                  s.bytes.begin() + static_cast<std::ptrdiff_t>(s.offset + k));
        s.offset += k;
        if (s.offset == s.bytes.size()) script_.pop_front();
        ++reads_served;
        co_return out;
    }

    // Writing half: a unit is recorded whole (joined) at its first byte. Without `direct` the
    // transport takes nothing at once and write_some() takes the unit whole; with it,
    // write_some_now() takes up to `takes_at_once` and write_some() the rest once `rest_gate`
    // (when set) has passed.
    std::uint64_t write_some_now(const WriteUnit& unit, std::uint64_t from) override {
        if (!direct || write_gate) return 0;
        if (owed_) return 0;
        begin_(unit);
        const std::uint64_t taken = std::min<std::uint64_t>(unit.size() - from, takes_at_once);
        owed_ = taken < unit.size() - from;
        return taken;
    }

    awaitable<std::uint64_t> write_some(const WriteUnit& unit, std::uint64_t from) override {
        if (owed_) {
            if (auto gate = rest_gate) co_await gate->wait();
            ++rests_finished;
            owed_ = false;
            co_return unit.size() - from;
        }
        const std::size_t index = writes.size();
        writes.push_back(joined(unit));
        if (auto gate = write_gate) co_await gate->wait();
        if (fails(index)) throw Error("write broke");
        if (aborted_writes.count(index)) throw boost::system::system_error(asio::error::operation_aborted);
        co_return unit.size();
    }

private:
    bool fails(std::size_t index) const { return index >= fail_from || failing_writes.count(index); }
    enum class Kind { data, eof, fail };
    struct Step {
        Kind kind;
        Bytes bytes;
        std::string error;
        std::size_t offset = 0;
    };
    void push(Step s) {
        script_.push_back(std::move(s));
        wake_.notify_all();
    }
    std::deque<Step> script_;
    WaitQueue wake_;
    bool owed_ = false;  // write_some_now() took part of a unit: write_some() takes the rest
    void begin_(const WriteUnit& unit) {
        const std::size_t index = writes.size();
        writes.push_back(joined(unit));
        if (fails(index)) throw Error("write broke");
    }
};

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace ns::test
