#pragma once
// An owned sequence of bytes: frames, audio and binary content.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace ns {

using Bytes = std::vector<std::uint8_t>;

inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string to_string(const Bytes& b) { return std::string(b.begin(), b.end()); }
inline std::string_view as_view(const Bytes& b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}
// Copies at most n bytes of b to dst; returns how many.
inline std::size_t copy_into(const Bytes& b, std::uint8_t* dst, std::size_t n) {
    const std::size_t count = b.size() < n ? b.size() : n;
    if (count > 0) std::memcpy(dst, b.data(), count);
    return count;
}

}  // namespace ns
