/*
 * Measures how fast messages are framed, parsed, encoded and decoded, with the input bytes built
 * before each timed loop. Frame parsing is timed twice on identically built wire bytes: through
 * MessageStream on an event loop and fake transport, and through FrameDecoder alone, so the
 * difference between the two is the cost of the machinery around the parser. Both parsing paths
 * count delivered frames and report an error on a mismatch. The RPC benchmarks work one layer up,
 * on message payloads without framing.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>

#include "core/task.hpp"
#include "link/frame_decoder.hpp"
#include "link/message_stream.hpp"
#include "link/rpc_message.hpp"
#include "tests/link/fake_transport.hpp"

namespace {

using namespace ns;

void BM_FrameEncode(benchmark::State& state) {
    const Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5A);
    for (auto _ : state) benchmark::DoNotOptimize(FrameEncoder::frame(payload));
    // Counts payload bytes only, whereas the parsing benchmarks count the framed wire bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FrameEncode)->Arg(64)->Arg(4096)->Arg(1 << 20);

// Frames of range(0) bytes, range(1) of them per run, parsed by a stream over the in-memory
// transport in the transport's reads of at most `chunk` bytes.
void parse(benchmark::State& state, std::size_t chunk) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const std::size_t count = static_cast<std::size_t>(state.range(1));
    Bytes wire;
    const Bytes f = FrameEncoder::frame(Bytes(size, 0x42));
    for (std::size_t i = 0; i < count; ++i) wire.insert(wire.end(), f.begin(), f.end());
    for (auto _ : state) {
        // A fresh loop, transport and stream for each pass keep state from carrying over, at the
        // price of timing their setup too. The stream is declared last of the three so that it is
        // destroyed before the transport and loop it was given.
        asio::io_context io;
        test::FakeTransport t;
        t.chunk = chunk;
        MessageStream ms(io.get_executor(), t);
        std::size_t delivered = 0;
        ms.on_message = [&delivered](Bytes) -> awaitable<void> {
            ++delivered;
            co_return;
        };
        ms.start_receiving();
        t.feed(wire);
        // poll() runs ready handlers without blocking and returns how many ran, so this ends on
        // the first pass that finds nothing to do.
        while (io.poll() > 0) {
        }
        if (delivered != count) state.SkipWithError("frames lost");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
void BM_FrameParse(benchmark::State& state) { parse(state, 4096); }
// The 1 GiB chunk exceeds the whole wire of about 50 MiB, so the transport's limit never splits a
// read. With 4096 the same wire needs at least 12,800 reads.
void BM_FrameParseLargeReads(benchmark::State& state) { parse(state, std::size_t(1) << 30); }
BENCHMARK(BM_FrameParse)
    ->Args({64, 1000})
    ->Args({4096, 100})
    ->Args({1 << 20, 4})
    ->Args({(50 << 20) - 4, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameParseLargeReads)->Args({(50 << 20) - 4, 1})->Unit(benchmark::kMillisecond);

// The same frames parsed by FrameDecoder alone, fed as the receive loop feeds it (reads of the
// size it asks for, in place): the parser's own cost, without the event loop and the transport.
void BM_FrameDecode(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const std::size_t count = static_cast<std::size_t>(state.range(1));
    Bytes wire;
    const Bytes f = FrameEncoder::frame(Bytes(size, 0x42));
    for (std::size_t i = 0; i < count; ++i) wire.insert(wire.end(), f.begin(), f.end());
    for (auto _ : state) {
        FrameDecoder d(MessageStream::kDefaultMaxBufferSize);
        std::size_t delivered = 0;
        for (std::size_t at = 0; at < wire.size();) {
            // The last read is cut to what is left: if the decoder asks for 4096 bytes and 100
            // remain, room for 4096 is prepared but only 100 are copied and committed.
            const std::size_t n = std::min(d.read_size(), wire.size() - at);
            std::memcpy(d.prepare(d.read_size()), wire.data() + at, n);
            d.commit(n);
            at += n;
            // One commit may complete several frames, so they are drained before the next read
            // size is asked for.
            for (auto e = d.next(); e.kind == FrameDecoder::Kind::frame; e = d.next()) ++delivered;
        }
        if (delivered != count) state.SkipWithError("frames lost");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_FrameDecode)
    ->Args({64, 1000})
    ->Args({4096, 100})
    ->Args({1 << 20, 4})
    ->Args({(50 << 20) - 4, 1})
    ->Unit(benchmark::kMillisecond);

// Builds a request payload by hand; header bytes after the first two stay zero.
Bytes request(std::uint8_t content_type, std::string_view body) {
    Bytes out(HEADER_SIZE + body.size(), 0);
    out[0] = RpcTypes::REQUEST;
    out[1] = content_type;
    std::copy(body.begin(), body.end(), out.begin() + HEADER_SIZE);
    return out;
}

void BM_DecodeJsonRequest(benchmark::State& state) {
    const Bytes payload = request(
        RpcContentTypes::JSON,
        R"({"method": "play", "params": [{"text": "你好，世界", "voice": "zh-CN-XiaoxiaoNeural", "rate": "+0%"}]})");
    for (auto _ : state) benchmark::DoNotOptimize(decode_message(payload));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_DecodeJsonRequest);

void BM_DecodeBinaryRequest(benchmark::State& state) {
    const Bytes content = encode_binary_request("play_audio", Json::parse(R"([{"volume": 0.5}])"),
                                                Bytes(static_cast<std::size_t>(state.range(0)), 0x11));
    // The view borrows content's bytes without copying; request() copies them into the payload
    // before returning.
    const Bytes payload =
        request(RpcContentTypes::BINARY,
                std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
    for (auto _ : state) {
        // Decoded anew on each pass because the next line moves the content out. Both decoding
        // steps are therefore timed, and std::get throws if the content is not Bytes.
        auto m = decode_message(payload);
        benchmark::DoNotOptimize(decode_binary_request(std::get<Bytes>(std::move(m->content))));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_DecodeBinaryRequest)->Arg(1024)->Arg(1 << 20);

void BM_EncodeJsonReply(benchmark::State& state) {
    Json reply = Json::object();
    reply["success"] = true;
    reply["message"] = "已加入播放队列";
    reply["task_id"] = "3f1c2a9e-8d7b-4c6a-9e5f-0a1b2c3d4e5f";
    // Fixed id, made once, so that only the encoding is timed.
    const UuidBytes id{};
    for (auto _ : state)
        benchmark::DoNotOptimize(encode_message(RpcTypes::RESPONSE, RpcContentTypes::JSON, id, reply));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_EncodeJsonReply);

}  // namespace
