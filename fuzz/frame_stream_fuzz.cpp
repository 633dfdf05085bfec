// Drives the frame stream with random reads of random sizes, mixed with well-formed frames, error
// packets, RESET_CONFIRM, sends and resets, and checks the invariants the link depends on.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <set>

#include "fuzz/fuzz_support.hpp"
#include "link/crc32.hpp"
#include "link/message_stream.hpp"
#include "tests/link/fake_transport.hpp"

namespace {

using namespace ns;
using fuzz::require;

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

awaitable<void> send_quietly(MessageStream& ms, Bytes payload) {
    try {
        co_await ms.send(std::move(payload));
    } catch (...) {
        // reset or destroy may fail it: both are legitimate outcomes here
    }
}

// Every unit written must be RESET_CONFIRM, an error packet with a defined code, or the frame of
// a payload that was sent.
void check_writes(const std::vector<Bytes>& writes, std::multiset<Bytes>& sent, bool crc) {
    const Bytes confirm = MessageStream::protocol_message("RESET_CONFIRM");
    const std::size_t header = crc ? 8 : 4;
    for (const auto& w : writes) {
        if (w == confirm) continue;
        require(w.size() >= header + (crc ? 4 : 0), "short write");
        const std::uint32_t length = le32(w.data());
        require(w.size() == header + length + (crc ? 4 : 0), "frame size");
        const std::uint8_t* payload = w.data() + header;
        if (crc) {
            require(le32(w.data() + 4) == crc32(w.data(), 4), "length CRC");
            require(le32(payload + length) == crc32(payload, length), "payload CRC");
        }
        Bytes body(payload, payload + length);
        if (auto it = sent.find(body); it != sent.end()) {
            sent.erase(it);
            continue;
        }
        require(length == 5 && le32(payload) == MessageStream::kErrorHeader, "unknown unit written");
        require(payload[4] >= 1 && payload[4] <= 3, "undefined error code");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const bool crc = in.ConsumeBool();
    const std::size_t max = in.PickValueInArray<std::size_t>({16, 40, 300, 4096});
    const std::size_t overhead = crc ? 12 : 4;

    asio::io_context io;
    test::FakeTransport t;
    t.chunk = in.PickValueInArray<std::size_t>({1, 3, 7, 64, 4096});
    MessageStream ms(io.get_executor(), t, max, crc);
    std::vector<Bytes> delivered;
    ms.on_message = [&delivered](Bytes b) -> awaitable<void> {
        delivered.push_back(std::move(b));
        co_return;
    };
    std::multiset<Bytes> sent;
    auto settle = [&] {
        io.restart();
        while (io.poll() > 0) {
        }
        require(ms.buffered() <= max, "buffer above max_buffer_size after processing");
        require(!(ms.protocol_mode() && ms.expected_length()), "expected_length set in protocol mode");
    };
    ms.start_receiving();
    settle();

    while (in.remaining_bytes() > 0) {
        const bool clean = !ms.protocol_mode() && ms.buffered() == 0 && !ms.expected_length();
        const bool clean_protocol = ms.protocol_mode() && ms.buffered() == 0;
        switch (in.ConsumeIntegralInRange<int>(0, 6)) {
            case 0:
            case 1: {  // raw bytes
                Bytes raw = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(1, 80));
                if (raw.empty()) break;
                t.feed(std::move(raw));
                settle();
                break;
            }
            case 2: {  // a well-formed frame
                if (max < overhead) break;
                Bytes payload = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, max - overhead));
                const bool is_packet = payload.size() == 5 && le32(payload.data()) == MessageStream::kErrorHeader;
                const std::size_t before = delivered.size();
                t.feed(MessageStream::frame(payload, crc));
                settle();
                if (clean && !is_packet && t.chunk >= payload.size() + overhead) {
                    require(delivered.size() == before + 1 && delivered.back() == payload, "clean frame not delivered");
                    require(!ms.protocol_mode(), "clean frame left normal mode");
                }
                break;
            }
            case 3: {  // RESET_CONFIRM
                t.feed(MessageStream::protocol_message("RESET_CONFIRM"));
                settle();
                if (clean_protocol && max >= 21 && t.chunk >= 21) require(!ms.protocol_mode(), "RESET_CONFIRM not accepted");
                break;
            }
            case 4: {  // an error packet from the peer
                const std::size_t writes_before = t.writes.size();
                t.feed(MessageStream::error_packet(in.ConsumeIntegral<std::uint8_t>(), crc));
                settle();
                if (clean && max >= 5 + overhead && t.chunk >= 5 + overhead) {
                    require(!ms.protocol_mode(), "error packet left protocol mode on");
                    require(t.writes.size() == writes_before + 1 &&
                                t.writes.back() == MessageStream::protocol_message("RESET_CONFIRM"),
                            "error packet not answered by RESET_CONFIRM");
                }
                break;
            }
            case 5: {  // this end sends
                Bytes payload = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 64));
                sent.insert(payload);
                spawn(io.get_executor(), send_quietly(ms, std::move(payload)));
                settle();
                break;
            }
            case 6:
                ms.reset();
                settle();
                require(ms.protocol_mode() && ms.buffered() == 0, "reset did not enter protocol mode");
                break;
        }
    }
    check_writes(t.writes, sent, crc);
    ms.destroy();
    settle();
    return 0;
}
