// The Windows build's own pieces of core and shell: digests, random bytes and Base64 through CNG,
// the frame CRC's carry-less kernel, the transport choice, the console's UTF-8 lines.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "check.hpp"
#include "core/encoding.hpp"
#include "core/errors.hpp"
#include "link/crc32.hpp"
#include "shell/platform_pipe.hpp"

using ns::wintest::Checks;

// Tests the functions directly, without a service process or arguments. Results are compared with
// known values or, for the CRC, with a second, bytewise implementation.
int main() {
    Checks t("core_test");

    t.group("digests through CNG");
    struct Digest {
        const char* name;
        // A plain function pointer, so the HMAC row can use a lambda only because it captures
        // nothing; its key is written inside it.
        std::string (*fn)(std::string_view);
        std::string input;
        const char* hex;
    };
    const Digest digests[] = {
        {"md5 empty", ns::md5_hex, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"md5 abc", ns::md5_hex, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"sha1 abc", ns::sha1_hex, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"sha1 device key", ns::sha1_hex, "0-Speakers (扬声器)", ""},
        {"sha256 abc", ns::sha256_hex, "abc",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha256 1 MiB of 'a'", ns::sha256_hex, std::string(1 << 20, 'a'),
         "9bc1b2a288b26af7257a36277ae3816a7d4f16e89c1e7e77d0a5c48bad62b360"},
        {"hmac-sha256 Jefe", [](std::string_view d) { return ns::hmac_sha256_hex("Jefe", d); },
         "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    };
    for (const auto& d : digests) {
        const std::string got = d.fn(d.input);
        if (*d.hex) {
            t.equal(got, d.hex, d.name);
        } else {
            // A row without a digest to compare is checked for form only: 40 lower-case hex
            // digits, the length of a SHA-1. A row for another hash would need another length.
            t.check(got.size() == 40 && got.find_first_not_of("0123456789abcdef") == std::string::npos,
                    d.name);
        }
    }

    t.group("random bytes and Base64");
    std::uint8_t a[32] = {}, b[32] = {};
    ns::random_bytes(a, sizeof a);
    ns::random_bytes(b, sizeof b);
    // Both buffers start as zeros, so a function that wrote nothing would leave them equal and
    // fail. Two real draws of 32 bytes coincide with a chance of 2^-256.
    t.check(std::memcmp(a, b, sizeof a) != 0, "two draws differ");
    // Covers both padding lengths, no padding and bytes above 127; the last row also needs the "/"
    // of the standard alphabet.
    const std::pair<const char*, const char*> b64[] = {
        {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}};
    for (const auto& [plain, coded] : b64) {
        t.equal(ns::base64_encode(ns::to_bytes(plain)), coded, std::string("encode ") + coded);
        t.equal(ns::to_string(ns::base64_decode(coded)), plain, std::string("decode ") + coded);
    }

    t.group("frame CRC");
    // Windows has no ISA-L: crc32() runs the carry-less kernel where the CPU has it.
    t.check(ns::crc32_clmul_supported(), "carry-less multiply available");
    ns::Bytes data(70000);
    std::uint32_t seed = 1;
    // A fixed seed gives the same bytes on each run. The product wraps as unsigned arithmetic, and
    // the shift takes higher bits because the low ones of such a generator repeat quickly.
    for (auto& x : data) x = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
    // Empty input, both sides of 64 bytes and a long odd size. The largest read ends at 5 + 65543
    // = 65548, inside the 70000 bytes.
    for (const std::size_t size : {std::size_t(0), std::size_t(63), std::size_t(64), std::size_t(65),
                                   std::size_t(1000), std::size_t(65536 + 7)}) {
        for (const std::size_t offset : {std::size_t(0), std::size_t(5)}) {
            t.check(ns::crc32(data.data() + offset, size) == ns::crc32_bytewise(data.data() + offset, size),
                    "size " + std::to_string(size) + " offset " + std::to_string(offset));
        }
    }
    // The CRC of the first 100 bytes, continued over the other 69900, must equal one pass over
    // everything.
    t.check(ns::crc32_update(ns::crc32(data.data(), 100), data.data() + 100, data.size() - 100) ==
                ns::crc32_bytewise(data.data(), data.size()),
            "continued across a split");

    t.group("transport choice");
    t.equal(ns::current_platform(), "windows", "platform name");
    try {
        ns::select_platform_named_pipe_client("windows");
        t.check(true, "windows accepted");
    } catch (const std::exception& e) {
        t.check(false, std::string("windows refused: ") + e.what());
    }
    // Two different refusals: a known platform that this build leaves out, and a name that is not
    // known at all.
    const std::pair<const char*, const char*> refused[] = {
        {"linux", "Unix NamedPipeClient import failed: not built for this system"},
        {"sunos", "Unsupported platform: sunos"}};
    for (const auto& [name, text] : refused) {
        // Stays in place if nothing is thrown, so a wrongly accepted name fails the comparison
        // with a readable message.
        std::string got = "(accepted)";
        try {
            ns::select_platform_named_pipe_client(name);
        } catch (const std::exception& e) {
            got = e.what();
        }
        t.equal(got, text, name);
    }
    return t.finish();
}
