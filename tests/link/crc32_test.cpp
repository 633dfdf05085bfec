#include "link/crc32.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

#include <zlib.h>

namespace {

std::uint32_t crc_of(std::string_view s) {
    return ns::crc32(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

TEST(Crc32, KnownCheckValues) {
    struct Case {
        std::string_view input;
        std::uint32_t crc;
    } cases[] = {
        {"", 0x00000000u},
        {"123456789", 0xCBF43926u},  // the catalogue's check value for CRC-32/ISO-HDLC
        {"a", 0xE8B7BE43u},
        {std::string_view("\0\0\0\0", 4), 0x2144DF1Cu},  // the length header of an empty frame
        {"\xFF\xFF\xFF\xFF", 0xFFFFFFFFu},               // why RESET_CONFIRM fails a length CRC check
    };
    for (const auto& c : cases) {
        EXPECT_EQ(crc_of(c.input), c.crc) << "input size " << c.input.size();
        EXPECT_EQ(ns::crc32_bytewise(reinterpret_cast<const std::uint8_t*>(c.input.data()), c.input.size()),
                  c.crc);
    }
}

TEST(Crc32, TableIsTheReflectedPolynomialTable) {
    EXPECT_EQ(ns::CRC32_TABLE[0], 0x00000000u);
    EXPECT_EQ(ns::CRC32_TABLE[1], 0x77073096u);
    EXPECT_EQ(ns::CRC32_TABLE[8], 0x0EDB8832u);
    EXPECT_EQ(ns::CRC32_TABLE[128], 0xEDB88320u);  // the polynomial itself
    EXPECT_EQ(ns::CRC32_TABLE[255], 0x2D02EF8Du);
    // zlib exposes the same table: every entry must agree.
    const z_crc_t* z = get_crc_table();
    for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(ns::CRC32_TABLE[i], z[i]) << "entry " << i;
}

TEST(Crc32, FastPathEqualsBytewiseOnRandomData) {
    std::mt19937 rng(12345);
    std::vector<std::uint8_t> data(1 << 20);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    // Odd sizes and offsets exercise the unaligned head and tail of the fast kernel.
    for (std::size_t size : {std::size_t(1), std::size_t(3), std::size_t(7), std::size_t(64),
                             std::size_t(1000), std::size_t(4097), data.size() - 5}) {
        for (std::size_t offset : {0, 1, 3}) {
            const auto* p = data.data() + offset;
            ASSERT_EQ(ns::crc32(p, size), ns::crc32_bytewise(p, size))
                << "size " << size << " offset " << offset;
        }
    }
}

TEST(Crc32, UpdateContinuesAcrossAnySplit) {
    std::mt19937 rng(7);
    std::vector<std::uint8_t> data(70000);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const std::uint32_t whole = ns::crc32(data.data(), data.size());
    EXPECT_EQ(ns::crc32_update(0, data.data(), data.size()), whole);
    EXPECT_EQ(ns::crc32_update(ns::crc32(data.data(), data.size()), data.data(), 0), whole);
    for (std::size_t split :
         {std::size_t(0), std::size_t(1), std::size_t(15), std::size_t(4096), std::size_t(65537)}) {
        const std::uint32_t first = ns::crc32(data.data(), split);
        EXPECT_EQ(ns::crc32_update(first, data.data() + split, data.size() - split), whole)
            << "split " << split;
        // Joined from the two halves' own CRCs, as a reply whose content's CRC is remembered is sealed.
        const std::uint32_t second = ns::crc32(data.data() + split, data.size() - split);
        EXPECT_EQ(ns::crc32_combine(first, second, data.size() - split), whole) << "split " << split;
    }
}

// The kernel Windows builds run (Linux runs ISA-L's), checked here wherever the CPU has it: every
// size around the 16- and 64-byte steps, odd offsets, any starting CRC, one large buffer.
TEST(Crc32, CarrylessKernelEqualsBytewise) {
    if (!ns::crc32_clmul_supported()) GTEST_SKIP() << "no PCLMULQDQ on this CPU";
    std::mt19937 rng(99);
    std::vector<std::uint8_t> data((1 << 20) + 64);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    for (std::size_t size = 0; size <= 300; ++size) {
        for (std::size_t offset : {0, 1, 13}) {
            const auto* p = data.data() + offset;
            ASSERT_EQ(ns::crc32_clmul(0, p, size), ns::crc32_bytewise(p, size))
                << "size " << size << " offset " << offset;
        }
    }
    const std::uint32_t head = ns::crc32_bytewise(data.data(), 77);
    EXPECT_EQ(ns::crc32_clmul(head, data.data() + 77, 200), ns::crc32_bytewise(data.data(), 277));
    EXPECT_EQ(ns::crc32_clmul(0, data.data() + 3, 1 << 20), ns::crc32_bytewise(data.data() + 3, 1 << 20));
}

}  // namespace
