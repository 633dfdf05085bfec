#pragma once
// The BINARY content of a reply as a handler hands it to the link: where it lies, bytes of its own
// or a file's bytes. The link writes the frame's and the message's headers before it and the
// trailer after it (one gathering write, or the system sending from the file), so that the content
// is never copied to be sent.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/bytes.hpp"
#include "link/file_bytes.hpp"

namespace ns {

struct ReplyBody {
    // The most content one reply may carry: its frame must fit a peer whose receive limit is the
    // link's default (50 MiB, beside which stand the frame's CRC and one read of the next frame),
    // less the message's header; a larger one would make that peer reset the link.
    static constexpr std::size_t kMaxSize = 52428800 - 4 - 4096 - 18;

    Bytes bytes;
    // Set: the content is this file's bytes instead, sent from the file where the link can.
    std::shared_ptr<const FileBytes> file;
    // The content's CRC-32 when known: the frame's is then joined from it, not computed again.
    std::optional<std::uint32_t> crc;

    std::uint64_t size() const { return file ? file->size() : bytes.size(); }
    // The content alone in memory (the file read). Throws Error when the file no longer holds it.
    Bytes content() &&;
};

}  // namespace ns
