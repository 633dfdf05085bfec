#include "link/receive_buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace ns {
namespace {

std::string held(const ReceiveBuffer& b) { return std::string(b.data(), b.data() + b.size()); }
void append(ReceiveBuffer& b, std::string_view s) {
    b.append(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// A reset can land while a read is writing into the buffer: the bytes of that read must arrive
// where the read was told to put them, and be all the buffer holds.
TEST(ReceiveBuffer, ClearDuringAPendingReadKeepsTheStorage) {
    ReceiveBuffer b;
    append(b, "old!");
    std::uint8_t* into = b.prepare(8);
    b.clear();
    std::memcpy(into, "new data", 8);
    b.commit(8);
    EXPECT_EQ(held(b), "new data");
}

// A large payload takes the storage it assembled in, even with the next frame's first bytes
// behind it (those move instead: a host sending frames back to back must not cost a copy of each).
TEST(ReceiveBuffer, TakeHandsOverTheStorageOfALargePayload) {
    struct Case {
        const char* name;
        std::size_t length;
        std::size_t trailing;  // bytes after the frame's 4 CRC bytes
        bool handed_over;
    } cases[] = {
        {"large frame alone", 5000, 0, true},
        {"large frame with more behind it", 5000, 3, true},
        {"small frame alone", 100, 0, false},
        {"small frame with more behind it", 100, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiveBuffer b;
        std::string bytes(c.length, 'p');
        bytes += "CRC!" + std::string(c.trailing, 't');
        append(b, bytes);
        const std::uint8_t* storage = b.data();
        Bytes payload = b.take(c.length, c.length + 4);
        EXPECT_EQ(std::string(payload.begin(), payload.end()), std::string(c.length, 'p'));
        EXPECT_EQ(payload.data() == storage, c.handed_over);
        EXPECT_EQ(held(b), std::string(c.trailing, 't'));
        append(b, "more");
        EXPECT_EQ(held(b), std::string(c.trailing, 't') + "more");
    }
}

// The storage of a payload handed back is where the next large frame assembles: whatever was
// buffered moves in with it, and the larger of two handed back is the one kept.
TEST(ReceiveBuffer, ARecycledStorageTakesTheNextLargeFrame) {
    ReceiveBuffer b;
    Bytes small(ReceiveBuffer::kRecycleFrom / 2);
    EXPECT_EQ(b.recycle(std::move(small)).capacity(), ReceiveBuffer::kRecycleFrom / 2);  // too small to keep
    Bytes first(3 << 20, 'x'), second(2 << 20, 'y');
    first.resize(10);  // a payload keeps its storage's capacity
    const std::uint8_t* kept = first.data();
    EXPECT_EQ(b.recycle(std::move(first)).capacity(), 0u);
    EXPECT_EQ(b.recycle(std::move(second)).capacity(), std::size_t(2) << 20);  // the larger one stays

    append(b, "head");
    b.reserve_frame(3 << 19);
    EXPECT_EQ(b.data(), kept);
    EXPECT_EQ(held(b), "head");
    const std::string rest((3 << 19) - 4, 'r');
    append(b, rest);
    Bytes payload = b.take(3 << 19, 3 << 19);
    EXPECT_EQ(payload.data(), kept);
    EXPECT_TRUE(std::string(payload.begin(), payload.end()) == "head" + rest);

    // Too small for the next frame: it assembles in a storage of its own.
    Bytes tiny_spare(ReceiveBuffer::kRecycleFrom);
    b.recycle(std::move(tiny_spare));
    b.reserve_frame(4 << 20);
    append(b, std::string(4 << 20, 'z'));
    EXPECT_EQ(b.take(4 << 20, 4 << 20).size(), std::size_t(4) << 20);
}

// The front of a payload set apart: copied out, and the rest then starts the storage.
TEST(ReceiveBuffer, TakeFrontLeavesTheRestAtTheStorageStart) {
    ReceiveBuffer b;
    append(b, "frontrest");
    const std::uint8_t* start = b.data();
    Bytes front = b.take_front(5);
    EXPECT_EQ(std::string(front.begin(), front.end()), "front");
    EXPECT_EQ(held(b), "rest");
    EXPECT_EQ(b.data(), start);
}

// A long run of small reads consumed almost as fast as they come must not grow the storage.
TEST(ReceiveBuffer, ConsumedBytesAreReclaimed) {
    ReceiveBuffer b;
    std::string expected;
    for (int i = 0; i < 10000; ++i) {
        const std::string chunk = std::to_string(i) + ":" + std::string(90, char('a' + i % 26)) + ";";
        append(b, chunk);
        expected += chunk;
        const std::size_t n = std::min<std::size_t>(b.size(), 90);
        ASSERT_EQ(held(b).substr(0, n), expected.substr(0, n));
        b.consume(n);
        expected.erase(0, n);
    }
    EXPECT_EQ(held(b), expected);
    EXPECT_LE(b.capacity(), 4 * expected.size() + 2 * ReceiveBuffer::kReadSize);
}

TEST(ReceiveBuffer, ReadSizePolicy) {
    const std::pair<std::size_t, std::size_t> cases[] = {
        {0, 4096}, {1, 4096}, {4096, 4096}, {5000, 5000}, {1 << 20, 1 << 20}, {50u << 20, 1 << 20}};
    for (auto [missing, size] : cases) EXPECT_EQ(ReceiveBuffer::read_size(missing), size) << missing;
}

}  // namespace
}  // namespace ns
