// Digests, random bytes and Base64 encoding from the system's cryptography: OpenSSL, or CNG
// (bcrypt) on Windows, where Debian has no OpenSSL build. The only file that knows which.
#include "core/encoding.hpp"
#include "core/errors.hpp"

#if defined(_WIN32)
#include <windows.h>
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#include <openssl/rand.h>
#endif

namespace ns {

namespace {

// Two lowercase digits come out for each byte, high half first: 0xA7 gives "a7". Zero bytes are
// written too, so the length is always 2 * n.
std::string hex(const unsigned char* p, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

#if defined(_WIN32)

// With a `key`, the keyed digest (HMAC) of that algorithm.
std::string digest_hex(const wchar_t* algorithm, std::string_view data, std::string_view key = {}) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    // An empty key stands for no key at all and selects the plain digest, so a caller that needs
    // the keyed one must refuse an empty key itself.
    const ULONG flags = key.empty() ? 0 : BCRYPT_ALG_HANDLE_HMAC_FLAG;
    if (BCryptOpenAlgorithmProvider(&alg, algorithm, nullptr, flags) < 0) throw Error("digest failed");
    unsigned char buf[64];
    DWORD len = 0, got = 0;
    // From here `st` carries the first failure: the later steps are skipped while it is negative,
    // and control still reaches the closing of both handles before anything is thrown.
    NTSTATUS st =
        BCryptGetProperty(alg, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&len), sizeof len, &got, 0);
    BCRYPT_HASH_HANDLE h = nullptr;
    if (st >= 0 && len <= sizeof buf)
        st = BCryptCreateHash(alg, &h, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(key.data())),
                              static_cast<ULONG>(key.size()), 0);
    // CNG takes lengths as a 32-bit ULONG, so the data goes in pieces of at most 1 GiB: 2.5 GiB
    // takes three calls. Empty data skips the loop and still gets its digest.
    for (std::size_t off = 0; st >= 0 && off < data.size();) {
        const ULONG n = static_cast<ULONG>(std::min<std::size_t>(data.size() - off, 1u << 30));
        st = BCryptHashData(h, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data() + off)), n, 0);
        off += n;
    }
    if (st >= 0) st = BCryptFinishHash(h, buf, len, 0);
    // `h` is still null when the hash object was never created.
    if (h) BCryptDestroyHash(h);
    BCryptCloseAlgorithmProvider(alg, 0);
    if (st < 0 || len > sizeof buf) throw Error("digest failed");
    return hex(buf, len);
}

#else

std::string digest_hex(const EVP_MD* md, std::string_view data) {
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), buf, &len, md, nullptr) != 1) throw Error("digest failed");
    return hex(buf, len);
}

#endif

}  // namespace

#if defined(_WIN32)

std::string base64_encode(const Bytes& data) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Each started group of three bytes takes four characters: 4 bytes give 4 * (6 / 3) = 8.
    out.reserve(4 * ((data.size() + 2) / 3));
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        // Three bytes make 24 bits, cut into four 6-bit indexes: "Man" is 0x4D616E, which gives
        // 19, 22, 5, 46 and so "TWFu".
        const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out.push_back(alphabet[v >> 18]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    // One or two bytes are left over; the missing ones count as zero bits and padding fills the
    // group: "M" gives "TQ==", "Ma" gives "TWE=".
    if (i < data.size()) {
        const std::uint32_t v = (data[i] << 16) | (i + 1 < data.size() ? data[i + 1] << 8 : 0);
        out.push_back(alphabet[v >> 18]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(i + 1 < data.size() ? alphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::string md5_hex(std::string_view data) { return digest_hex(BCRYPT_MD5_ALGORITHM, data); }
std::string sha1_hex(std::string_view data) { return digest_hex(BCRYPT_SHA1_ALGORITHM, data); }
std::string sha256_hex(std::string_view data) { return digest_hex(BCRYPT_SHA256_ALGORITHM, data); }
std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
    // digest_hex would take the empty key as none and return a plain SHA-256 in place of an HMAC.
    if (key.empty()) throw Error("digest failed: an empty key");
    return digest_hex(BCRYPT_SHA256_ALGORITHM, data, key);
}

void random_bytes(std::uint8_t* out, std::size_t n) {
    for (std::size_t off = 0; off < n;) {
        const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(n - off, 1u << 30));
        // The null algorithm handle is valid only together with the system-preferred flag.
        if (BCryptGenRandom(nullptr, out + off, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0)
            throw Error("random bytes unavailable");
        off += chunk;
    }
}

#else

std::string base64_encode(const Bytes& data) {
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    // EVP_EncodeBlock also writes a NUL after the text, which lands on the string's own
    // terminator; the count it returns leaves that NUL out.
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                            static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

namespace {

// Fetched once: a digest named by EVP_sha256() and the like is looked up in the provider's
// tables on every use, most of the cost of hashing a short text.
const EVP_MD* fetched(const char* name) {
    // The fetched digest is never freed: the callers keep it in function statics for the life of
    // the process.
    const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (!md) throw Error(std::string("digest unavailable: ") + name);
    return md;
}

}  // namespace

std::string md5_hex(std::string_view data) {
    // Initialised by the first call, even with several threads; if the fetch throws, the static
    // stays unset and the next call tries again.
    static const EVP_MD* const md = fetched("MD5");
    return digest_hex(md, data);
}
std::string sha1_hex(std::string_view data) {
    static const EVP_MD* const md = fetched("SHA1");
    return digest_hex(md, data);
}
std::string sha256_hex(std::string_view data) {
    static const EVP_MD* const md = fetched("SHA256");
    return digest_hex(md, data);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
    // Refused here as in the Windows branch, so both builds treat an empty key alike.
    if (key.empty()) throw Error("digest failed: an empty key");
    unsigned char buf[EVP_MAX_MD_SIZE];
    std::size_t len = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                   reinterpret_cast<const unsigned char*>(data.data()), data.size(), buf, sizeof buf, &len))
        throw Error("digest failed");
    return hex(buf, len);
}

void random_bytes(std::uint8_t* out, std::size_t n) {
    // RAND_bytes reports failure as 0 or -1, hence the comparison with 1 and not a test for zero.
    if (RAND_bytes(out, static_cast<int>(n)) != 1) throw Error("random bytes unavailable");
}

#endif

}  // namespace ns
