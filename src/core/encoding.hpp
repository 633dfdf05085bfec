#pragma once
// Text, Base64, UUID and digest helpers (digests and random bytes: core/system_crypto.cpp).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.hpp"

namespace ns {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);
// Length of the well-formed UTF-8 sequence starting at p (left bytes remain), or 0.
std::size_t utf8_sequence_length(const unsigned char* p, std::size_t left);

#if defined(_WIN32)
// UTF-8 as the UTF-16 text Windows' wide calls take (ill-formed bytes become U+FFFD).
std::wstring utf8_to_wide(std::string_view s);
#endif

std::string base64_encode(const Bytes& data);
// Standard alphabet, lenient: characters outside it are skipped and decoding stops at complete
// padding. An incomplete last group throws Error with the decoder's text ("Incorrect padding", ...).
Bytes base64_decode(std::string_view text);

using UuidBytes = std::array<std::uint8_t, 16>;
UuidBytes uuid4();
std::string uuid_text(const UuidBytes& id);  // canonical 36-character lower case
bool parse_uuid(std::string_view text, UuidBytes& out);

// Lower-case hexadecimal digests.
std::string md5_hex(std::string_view data);
std::string sha1_hex(std::string_view data);
std::string sha256_hex(std::string_view data);
// The keyed digest HMAC-SHA-256 of `data` under a non-empty `key`.
std::string hmac_sha256_hex(std::string_view key, std::string_view data);
void random_bytes(std::uint8_t* out, std::size_t n);
// Compares a presented secret (a bearer token) in time that does not depend on where it differs.
bool same_secret(std::string_view presented, std::string_view expected);

}  // namespace ns
