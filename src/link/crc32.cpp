#include "link/crc32.hpp"

#if defined(NS_HAVE_ISAL)
#include <isa-l/crc.h>
#else
#include <zlib.h>
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define NS_CRC32_CLMUL 1
#endif

namespace ns {

const std::array<std::uint32_t, 256> CRC32_TABLE = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}();

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) { return crc32_update(0, data, size); }

namespace {

// `state` is the CRC register itself (no preset or final XOR).
std::uint32_t bytewise_state(std::uint32_t state, const std::uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) state = CRC32_TABLE[(state ^ data[i]) & 0xFF] ^ (state >> 8);
    return state;
}

#if defined(NS_CRC32_CLMUL)
#define NS_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

NS_CLMUL_TARGET inline __m128i load(const std::uint8_t* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// x * (k.hi, k.lo) lane-wise, plus the next 128 bits.
NS_CLMUL_TARGET inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    const __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    const __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

// Folds 128-bit lanes forward with carry-less multiplies by x^k mod P, four lanes at a time
// (one cache line), then reduces 128 -> 64 -> 32 bits and ends with a Barrett reduction. The
// constants are those powers of x for the reflected polynomial; size >= 64, size % 16 == 0.
NS_CLMUL_TARGET std::uint32_t fold_state(std::uint32_t state, const std::uint8_t* p, std::size_t size) {
    // (high, low) halves, each x^n mod P bit-reflected and shifted left once.
    const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);  // x^(512-32), x^(512+32)
    const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);  // x^(128-32), x^(128+32)
    const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124);              // x^64
    const __m128i poly = _mm_set_epi64x(0x1f7011641, 0x1db710641);  // floor(x^64 / P), P itself
    const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);

    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(state)));
    __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
    p += 64;
    size -= 64;
    for (; size >= 64; p += 64, size -= 64) {
        x1 = fold(x1, k1k2, load(p));
        x2 = fold(x2, k1k2, load(p + 16));
        x3 = fold(x3, k1k2, load(p + 32));
        x4 = fold(x4, k1k2, load(p + 48));
    }
    x1 = fold(x1, k3k4, x2);
    x1 = fold(x1, k3k4, x3);
    x1 = fold(x1, k3k4, x4);
    for (; size >= 16; p += 16, size -= 16) x1 = fold(x1, k3k4, load(p));

    // 128 -> 64 bits, appending the 32 zero bits a CRC's remainder implies.
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(k3k4, x1, 0x01));
    // 64 -> 32.
    __m128i x2b = _mm_srli_si128(x1, 4);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k5, 0x00), x2b);
    // Barrett reduction to the 32-bit remainder.
    x2b = x1;
    x1 = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly, 0x10), mask32);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, poly, 0x00), x2b);
    return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}
#endif

}  // namespace

bool crc32_clmul_supported() {
#if defined(NS_CRC32_CLMUL)
    static const bool supported = [] {
        __builtin_cpu_init();  // in case this runs before the compiler's own initialiser
        return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    }();
    return supported;
#else
    return false;
#endif
}

std::uint32_t crc32_clmul(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
    std::uint32_t state = ~crc;
#if defined(NS_CRC32_CLMUL)
    if (size >= 64 && crc32_clmul_supported()) {
        const std::size_t bulk = size & ~std::size_t(15);
        state = fold_state(state, data, bulk);
        data += bulk;
        size -= bulk;
    }
#endif
    return ~bytewise_state(state, data, size);
}

std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
#if defined(NS_HAVE_ISAL)
    return crc32_gzip_refl(crc, data, size);
#else
    if (size >= 64 && crc32_clmul_supported()) return crc32_clmul(crc, data, size);
    uLong c = crc;
    // zlib takes uInt lengths; feed large buffers in slices.
    while (size > 0) {
        const uInt n = size > (1u << 30) ? (1u << 30) : static_cast<uInt>(size);
        c = ::crc32(c, data, n);
        data += n;
        size -= n;
    }
    return static_cast<std::uint32_t>(c);
#endif
}

namespace {

// Product of two polynomials over GF(2) modulo the CRC's, in its reflected form (x^0 is the top bit).
std::uint32_t multiply_mod(std::uint32_t a, std::uint32_t b) {
    std::uint32_t product = 0;
    for (std::uint32_t m = 1u << 31; m != 0; m >>= 1) {
        if (a & m) product ^= b;
        b = (b & 1) ? (b >> 1) ^ 0xEDB88320u : b >> 1;
    }
    return product;
}

}  // namespace

std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t size_b) {
    // Appending size_b bytes multiplies a's remainder by x^(8 * size_b): square-and-multiply over
    // the bits of 8 * size_b, starting from x^8 (one byte).
    std::uint32_t shift = 1u << 31;  // x^0
    std::uint32_t power = 1u << 23;  // x^8
    for (std::uint64_t n = size_b; n != 0; n >>= 1) {
        if (n & 1) shift = multiply_mod(power, shift);
        power = multiply_mod(power, power);
    }
    return multiply_mod(shift, crc_a) ^ crc_b;
}

std::uint32_t crc32_bytewise(const std::uint8_t* data, std::size_t size) {
    return ~bytewise_state(0xFFFFFFFFu, data, size);
}

}  // namespace ns
