#pragma once
// What the frame stream needs of a transport.
#include <cstddef>

#include "core/asio.hpp"
#include "core/bytes.hpp"

namespace ns {

class ReadWriteInterface {
public:
    virtual ~ReadWriteInterface() = default;
    // Between 1 and n bytes; empty at the end of the stream. Failures throw with a message text.
    virtual awaitable<Bytes> read(std::size_t n) = 0;
    // Completes once all of data has been handed over. The unit must never interleave with another
    // write, even if the waiting caller is cancelled.
    virtual awaitable<void> write(Bytes data) = 0;
};

}  // namespace ns
