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

TEST(ReceiveBuffer, TakeHandsOverTheStorageOnlyWhenTheFrameIsAllThereIs) {
    struct Case {
        const char* name;
        std::size_t length;
        std::size_t trailing;  // bytes after the frame's 4 CRC bytes
        bool handed_over;
    } cases[] = {
        {"large frame alone", 5000, 0, true},
        {"large frame with more behind it", 5000, 3, false},
        {"small frame alone", 100, 0, false},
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
