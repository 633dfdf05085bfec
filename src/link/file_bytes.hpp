#pragma once
// What one unit of the link is made of when it is handed over in parts: a reply's head, its body
// where it lies (bytes, or a file the system sends from), its trailer.
#include <array>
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

// One unit written whole, never interleaved with another: `front`, then `body` or the whole of
// `file` (never both), then `back`. A transport writes it with one gathering write, or by the
// system from the file.
struct WriteUnit {
    Bytes front;
    Bytes body;
    std::shared_ptr<const FileBytes> file;
    Bytes back;

    std::uint64_t size() const {
        return front.size() + body.size() + (file ? file->size() : 0) + back.size();
    }
};

// The unit as one buffer, its file's bytes read into memory: for a transport that writes one
// buffer at a time. Throws Error when the file no longer holds them.
Bytes joined(WriteUnit unit);
// The same, in place: the file read into `body` (a file-less unit stays as it is).
void read_file_into_body(WriteUnit& unit);

}  // namespace ns
