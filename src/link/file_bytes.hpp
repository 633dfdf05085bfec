#pragma once
// Bytes sent from a file: a cache hit's audio goes from its entry to the link by the system,
// without being read into the service first, where the transport can.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/bytes.hpp"

namespace ns {

// Bytes that stay in a file until they are written: a transport that can has the system send them
// from the file, without passing through the service's memory; the others read them.
class FileBytes {
public:
    virtual ~FileBytes() = default;
    virtual std::uint64_t size() const = 0;
    // Reads up to n bytes from `offset` into dst; fewer only where the file has ended since.
    virtual std::size_t read_at(std::uint8_t* dst, std::uint64_t offset, std::size_t n) const = 0;
    // The descriptor the system sends from; -1 where there is none.
    virtual int descriptor() const { return -1; }
};

// A unit whose middle is a file's bytes: `front`, the whole of `file`, `back`.
struct FileUnit {
    Bytes front;
    std::shared_ptr<const FileBytes> file;
    Bytes back;
};

// The unit with its file's bytes read into memory: what a transport that cannot send from the
// file writes. Throws Error when the file no longer holds them.
Bytes read_whole_unit(const FileUnit& unit);

}  // namespace ns
