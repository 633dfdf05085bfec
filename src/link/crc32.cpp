#include "link/crc32.hpp"

#if defined(NS_HAVE_ISAL)
#include <isa-l/crc.h>
#else
#include <zlib.h>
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

std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
#if defined(NS_HAVE_ISAL)
    return crc32_gzip_refl(crc, data, size);
#else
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

std::uint32_t crc32_bytewise(const std::uint8_t* data, std::size_t size) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) c = CRC32_TABLE[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

}  // namespace ns
