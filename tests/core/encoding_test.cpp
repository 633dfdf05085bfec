/*
 * Runs hmac_sha256_hex over a table of key, message and expected digest, and checks that an empty
 * key makes it throw instead of returning a digest.
 */
#include "core/encoding.hpp"

#include <gtest/gtest.h>

namespace ns {
namespace {

// Published vectors (RFC 4231, cases 1 and 2, and a key longer than a block, case 6).
TEST(KeyedDigest, HmacSha256MatchesThePublishedVectors) {
    struct Case {
        std::string key, data, hex;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    // Digests are compared as text, so upper-case hex would fail; the streamed message shows which
    // row failed.
    for (const auto& c : cases) EXPECT_EQ(hmac_sha256_hex(c.key, c.data), c.hex) << c.data;
    EXPECT_THROW(hmac_sha256_hex("", "data"), std::exception);
}

}  // namespace
}  // namespace ns
