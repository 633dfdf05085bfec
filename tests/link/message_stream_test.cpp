/*
 * Drives MessageStream against a fake transport and checks frame layout, receiving, sending and
 * teardown. A test feeds scripted bytes or spawns sends, polls the io_context until nothing is
 * ready, then compares delivered payloads, recorded writes, printed lines and the stream's state.
 * A damaged length header, an oversized frame or an incoming error packet resets the stream. The
 * side that found the fault sends an error packet and stays in protocol mode until RESET_CONFIRM
 * arrives, while the side that receives the packet answers with that confirm. Gates in the
 * transport hold a write open, so resets and teardown can be tested mid-frame.
 */
#include "link/message_stream.hpp"

#include <gtest/gtest.h>

#include "core/console.hpp"
#include "link/crc32.hpp"
#include "tests/link/fake_transport.hpp"
#include "tests/link/stdout_capture.hpp"

namespace ns {
namespace {

using test::bytes_of;
using test::concat;
using test::FakeTransport;
using test::StdoutCapture;
using Lines = std::vector<std::string>;

// Captured output is compared as a complete list of lines, so a reworded, missing, extra or
// reordered message fails a test. These three recur in many expectations.
const std::string kResetting = "[MessageStream] Resetting stream state";
const std::string kResetDone = "[MessageStream] Stream state reset complete";
const std::string kDropping = "[MessageStream] Dropping non-protocol data in protocol mode";

// Shifting instead of copying memory gives the little-endian order on any host: le32(13) is 0D 00
// 00 00, and le32(0x352441C2) is C2 41 24 35. Each cast keeps only the low eight bits.
Bytes le32(std::uint32_t v) {
    return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}
// Expected checksums come from crc32_bytewise and cover exactly the bytes passed in. For a header
// that is the four length bytes, for a payload the payload alone.
std::uint32_t crc_of(const Bytes& b) { return crc32_bytewise(b.data(), b.size()); }
Bytes frame(std::string_view payload, bool crc = true) { return FrameEncoder::frame(bytes_of(payload), crc); }
Bytes proto(std::string_view text) { return FrameEncoder::protocol_message(text); }
Bytes error_packet(std::uint8_t code, bool crc = true) { return FrameEncoder::error_packet(code, crc); }
// A length header whose CRC does not match: the quickest way into protocol mode.
Bytes bad_header() { return concat({le32(1), le32(0)}); }

// One stream over the fake transport; payloads delivered are kept with the number of reads
// served at the moment of delivery.
struct Rig {
    asio::io_context io;
    FakeTransport t;
    // Declared after io and t because it is built from both, and members are destroyed in reverse
    // order, so the stream goes before the context and transport it refers to. The vectors below
    // it die even earlier, which is why the destructor has to end the receive loop first.
    MessageStream ms;
    std::vector<std::string> got;
    // Runs parallel to got: entry i is the transport's read count when payload i was delivered. It
    // lets a test tell a prompt delivery from one that waited for another read.
    std::vector<std::size_t> got_after_reads;

    explicit Rig(std::size_t max = MessageStream::kDefaultMaxBufferSize, bool crc = true)
        : ms(io.get_executor(), t, max, crc) {
        // The captured pointer lives in the closure stored in on_message, not in the coroutine
        // frame, so the closure must stay in place while a delivery is running.
        ms.on_message = [this](Bytes b) -> awaitable<void> {
            got.push_back(to_string(b));
            got_after_reads.push_back(t.reads_served);
            co_return;
        };
    }
    // The stream's loops end before it goes: a stream destroyed with live tasks is a fault.
    ~Rig() {
        StdoutCapture quiet;
        // shutdown() is a coroutine, so spawning it is not enough: the loops end only while run()
        // polls the context.
        spawn(io.get_executor(), ms.shutdown());
        run();
    }
    // Until nothing is ready: a waiting task keeps the loop's work count up, so run() would block.
    void run() {
        // An io_context that has run out of work is stopped, and poll() then returns at once
        // without running anything. Restarting first lets a test call run() again and again.
        io.restart();
        while (io.poll() > 0) {
        }
    }
    void start() {
        // start_receiving() only launches the loop; the run that follows carries it up to its
        // first wait, or through whatever was fed beforehand.
        ms.start_receiving();
        run();
    }
    void feed_run(Bytes b) {
        t.feed(std::move(b));
        run();
    }
    // Feeds a bad header and forgets what that wrote: the stream is then in protocol mode.
    void enter_protocol_mode() {
        StdoutCapture quiet;
        // Needs a running receive loop and a stream in normal mode, since the header is judged as
        // a length only there. The length is 1 and the checksum field 0, which is not the CRC of
        // 01 00 00 00.
        feed_run(bad_header());
        // A fatal assertion returns only from this helper, not from the calling test, which
        // carries on with the failure recorded.
        ASSERT_TRUE(ms.protocol_mode());
        // The error packet written on entry is removed, so later expectations on writes start from
        // an empty list.
        t.writes.clear();
    }
};

// "ok" or the failure's text, once the send has finished.
awaitable<void> send_and_record(MessageStream& ms, std::string payload, std::string* outcome) {
    // While the send is pending, the outcome string keeps its initial empty value, and tests rely
    // on that: "" means not finished, "ok" sent, anything else the error text. The string must
    // outlive this coroutine. The payload is a by-value parameter, so it lives in the coroutine
    // frame across the wait.
    std::exception_ptr failure;
    try {
        co_await ms.send(bytes_of(payload));
    } catch (...) {
        failure = std::current_exception();
    }
    *outcome = failure ? describe(failure) : "ok";
}

// Pins the wire format. With checksums a frame is length, CRC of the length bytes, payload, CRC of
// the payload; without them it is length and payload. The expected bytes are assembled by hand so
// that a change to the encoder cannot alter both sides of the comparison.
TEST(FrameLayout, MatchesHandBuiltBytes) {
    const Bytes abc = bytes_of("abc");
    EXPECT_EQ(frame("abc"), concat({le32(3), le32(crc_of(le32(3))), abc, le32(0x352441C2u)}));
    EXPECT_EQ(frame("abc", false), concat({le32(3), abc}));
    // An empty payload still gets a full frame: length 0, the CRC of four zero bytes, then the CRC
    // of nothing, which is 0. That makes 4 + 4 + 0 + 4 = 12 bytes.
    EXPECT_EQ(frame(""), concat({le32(0), le32(0x2144DF1Cu), le32(0)}));
    EXPECT_EQ(frame("").size(), 12u);
    EXPECT_EQ(frame("", false), le32(0));

    // An error packet is an ordinary frame whose five-byte payload is four EE marker bytes and the
    // code. Its size is 8 + 5 + 4 = 17 with checksums and 4 + 5 = 9 without.
    const Bytes packet_payload = {0xEE, 0xEE, 0xEE, 0xEE, 0x03};
    EXPECT_EQ(error_packet(3),
              concat({le32(5), le32(crc_of(le32(5))), packet_payload, le32(crc_of(packet_payload))}));
    EXPECT_EQ(error_packet(3).size(), 17u);
    EXPECT_EQ(error_packet(3, false).size(), 9u);

    // A protocol message starts with FFFFFFFF where a frame has its length, then gives the text
    // length and the text, and carries no checksum. RESET_CONFIRM has 13 characters, so 4 + 4 + 13
    // = 21 bytes.
    EXPECT_EQ(proto("RESET_CONFIRM"), concat({le32(0xFFFFFFFFu), le32(13), bytes_of("RESET_CONFIRM")}));
    EXPECT_EQ(proto("RESET_CONFIRM").size(), 21u);
}

TEST(FrameLayout, PayloadBeyondTheLengthFieldIsRefusedBeforeAnyByteIsRead) {
    const std::uint8_t byte = 0;
    // Only one byte exists behind the pointer, so the size has to be rejected before the payload
    // is touched. 1 << 32 is the first size a 32-bit length cannot hold, and the shift needs a
    // 64-bit size_t.
    EXPECT_THROW(FrameEncoder::frame(&byte, std::size_t(1) << 32), Error);
}

// The two tables are inverse only for codes 1 to 3. An unlisted name becomes 0, and 0 or an
// unlisted code becomes UNKNOWN_ERROR.
TEST(FrameLayout, ErrorCodeTables) {
    EXPECT_EQ(MessageStream::error_code("LENGTH_CRC_FAILED"), 1);
    EXPECT_EQ(MessageStream::error_code("MESSAGE_CRC_FAILED"), 2);
    EXPECT_EQ(MessageStream::error_code("BUFFER_OVERFLOW"), 3);
    EXPECT_EQ(MessageStream::error_code("SOMETHING_ELSE"), 0);
    EXPECT_EQ(MessageStream::error_name(1), "LENGTH_CRC_FAILED");
    EXPECT_EQ(MessageStream::error_name(2), "MESSAGE_CRC_FAILED");
    EXPECT_EQ(MessageStream::error_name(3), "BUFFER_OVERFLOW");
    for (int code : {0, 4, 255}) EXPECT_EQ(MessageStream::error_name(std::uint8_t(code)), "UNKNOWN_ERROR");
}

// Each frame must be delivered exactly when the read holding its last byte has been served, and
// every frame completed by one read before the next read.
TEST(MessageStreamReceive, DeliversFramesWhateverTheReadBoundaries) {
    struct Case {
        const char* name;
        bool crc;
        std::size_t chunk;
        std::vector<std::string> payloads;
    } cases[] = {
        {"one frame in 1-byte reads", true, 1, {"hello"}},
        {"three frames in one read", true, 4096, {"a", "bb", "ccc"}},
        {"frames straddling reads", true, 5, {"hello world", "", "0123456789abcdef", "x"}},
        {"empty payload", true, 4096, {""}},
        {"empty payloads in 1-byte reads", true, 1, {"", "", "z"}},
        {"without CRC, one read", false, 4096, {"a", "", "bcd"}},
        {"without CRC, 1-byte reads", false, 1, {"x", "", "yz"}},
        {"5-byte payload that is not an error packet", true, 3, {"\xEE\xEE\xEE\xEF\x01"}},
        {"6-byte payload that starts like an error packet", true, 7, {"\xEE\xEE\xEE\xEE\x01\x02"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r(MessageStream::kDefaultMaxBufferSize, c.crc);
        r.t.chunk = c.chunk;
        Bytes all;
        std::vector<std::size_t> reads_needed;
        for (const auto& p : c.payloads) {
            // The frames are joined into one byte string and the transport cuts it by chunk, so
            // read boundaries fall wherever the sizes put them, inside headers and checksums too.
            all = concat({all, frame(p, c.crc)});
            // Rounds the end offset of this frame up to whole reads. With 5-byte reads, "hello
            // world" ends at byte 23 and needs 5 reads; the empty frame after it ends at 35 and
            // needs 7.
            reads_needed.push_back((all.size() + c.chunk - 1) / c.chunk);
        }
        StdoutCapture out;
        r.ms.start_receiving();
        r.feed_run(all);
        EXPECT_EQ(out.lines(), Lines{});
        EXPECT_EQ(r.got, c.payloads);
        EXPECT_EQ(r.got_after_reads, reads_needed);
        EXPECT_TRUE(r.t.writes.empty());
        EXPECT_FALSE(r.ms.protocol_mode());
        // Nothing may be left over once the last frame is out: a stray byte or a remembered length
        // would shift the parsing of whatever came next.
        EXPECT_EQ(r.ms.buffered(), 0u);
        EXPECT_FALSE(r.ms.expected_length());
        EXPECT_EQ(r.t.largest_read_request, 4096u);
    }
}

TEST(MessageStreamReceive, HeaderStaysConsumedWhileThePayloadIsAwaited) {
    Rig r;
    r.ms.start_receiving();
    const Bytes f = frame("payload");
    // Ten bytes are the 8-byte header and two payload bytes. The header is taken out of the buffer
    // as soon as it checks out, so the stream remembers length 7 and holds 2 bytes. The remaining
    // 5 payload bytes and the CRC finish the frame.
    r.feed_run(Bytes(f.begin(), f.begin() + 10));
    EXPECT_EQ(r.ms.expected_length(), 7u);
    EXPECT_EQ(r.ms.buffered(), 2u);
    EXPECT_TRUE(r.got.empty());
    r.feed_run(Bytes(f.begin() + 10, f.end()));
    EXPECT_EQ(r.got, std::vector<std::string>{"payload"});
    EXPECT_FALSE(r.ms.expected_length());
}

// A reset from outside lands while the receive loop waits in a read: the partial frame is gone,
// and what arrives after the handshake assembles from a clean buffer.
TEST(MessageStreamReceive, ResetWhileAReadWaitsDropsThePartialFrame) {
    Rig r;
    r.ms.start_receiving();
    const Bytes f = frame("partial");
    // Twelve bytes leave four of "partial" in the buffer after the header is consumed, and a
    // remembered length of 7.
    r.feed_run(Bytes(f.begin(), f.begin() + 12));
    ASSERT_EQ(r.ms.buffered(), 4u);
    {
        StdoutCapture out;
        r.ms.reset();
        EXPECT_EQ(r.ms.buffered(), 0u);
        r.feed_run(proto("RESET_CONFIRM"));
        // Two frames follow the handshake because leftovers would show here: either the four old
        // bytes or the old length would misalign the parsing, costing a payload or printing a
        // checksum failure.
        r.feed_run(concat({frame("after"), frame("x")}));
        EXPECT_EQ(out.lines(), (Lines{kResetting, kResetDone, "Received reset confirmation"}));
    }
    EXPECT_EQ(r.got, (std::vector<std::string>{"after", "x"}));
    EXPECT_EQ(r.ms.buffered(), 0u);
}

// The limit applies to what is in the buffer right after a read, before complete frames are taken
// out. Reaching it exactly is allowed; one byte more sends BUFFER_OVERFLOW, clears everything and
// enters protocol mode.
TEST(MessageStreamReceive, BufferLimitIsCheckedOverAllUnconsumedBytes) {
    constexpr std::size_t kMax = 64;
    // In the first case 64 bytes arrive, the header leaves 56, and 8 more make 64 again, so the
    // frame passes. In the third case 18 bytes leave 10 after the header, and 55 more make 65, one
    // over the limit.
    const Bytes f60 = concat({frame(std::string(60, 'p')), frame("next")});  // 8 + 60 + 4 bytes, then more
    auto part = [&](std::size_t from, std::size_t to) {
        return Bytes(f60.begin() + std::ptrdiff_t(from), f60.begin() + std::ptrdiff_t(to));
    };
    // Each frame is 20 + 12 = 32 bytes, so the three make 96. Every one would fit alone, yet none
    // is delivered, because the total is checked before the first is parsed.
    const Bytes three_frames =
        concat({frame(std::string(20, 'a')), frame(std::string(20, 'b')), frame(std::string(20, 'c'))});
    struct Case {
        const char* name;
        std::vector<Bytes> reads;
        std::vector<std::string> delivered;
        Lines lines;
    } cases[] = {
        {"exactly the limit, twice", {part(0, 64), part(64, 72)}, {std::string(60, 'p')}, {}},
        {"one byte over in one read",
         {part(0, 65)},
         {},
         {"Buffer size: 65 exceeds maximum allowed limit", kResetting, kResetDone}},
        {"payload of a consumed header counts",
         {part(0, 18), part(18, 73)},
         {},
         {"Buffer size: 65 exceeds maximum allowed limit", kResetting, kResetDone}},
        {"several small frames together",
         {three_frames},
         {},
         {"Buffer size: 96 exceeds maximum allowed limit", kResetting, kResetDone}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r(kMax);
        r.ms.start_receiving();
        StdoutCapture out;
        for (const auto& b : c.reads) r.feed_run(b);
        // An expected message stands for an overflow case, and from it follow the expected error
        // packet and protocol mode.
        const bool overflow = !c.lines.empty();
        EXPECT_EQ(out.lines(), c.lines);
        EXPECT_EQ(r.got, c.delivered);
        EXPECT_EQ(r.t.writes, overflow ? std::vector<Bytes>{error_packet(3)} : std::vector<Bytes>{});
        EXPECT_EQ(r.ms.protocol_mode(), overflow);
        EXPECT_EQ(r.ms.buffered(), 0u);
        EXPECT_FALSE(r.ms.expected_length());
    }
}

TEST(MessageStreamReceive, LengthCrcFailureResetsAndTheHandshakeRecovers) {
    Rig r;
    r.ms.start_receiving();
    Bytes header = frame("abc");
    // Flips one bit in the stored checksum and leaves the length intact, so the length still reads
    // 3 but no longer matches.
    header[4] ^= 0x01;
    // Rebuilds the little-endian checksum as the stream should read it. The top byte is widened to
    // unsigned before the shift, because shifting a promoted int by 24 could run into its sign
    // bit. The message prints this received value as "expected" and the computed one as "got".
    const std::uint32_t received =
        header[4] | header[5] << 8 | header[6] << 16 | std::uint32_t(header[7]) << 24;
    {
        StdoutCapture out;
        // The intact frame behind the bad header arrives in the same read and is thrown away with
        // it: after a bad length there is no telling where the next frame starts.
        r.feed_run(concat({header, frame("lost")}));
        EXPECT_EQ(out.lines(),
                  (Lines{"[MessageStream] Length header CRC check failed: expected " +
                             std::to_string(received) + ", got " + std::to_string(crc_of(le32(3))),
                         kResetting, kResetDone}));
    }
    EXPECT_EQ(r.t.writes, std::vector<Bytes>{error_packet(1)});
    EXPECT_TRUE(r.ms.protocol_mode());
    EXPECT_EQ(r.ms.buffered(), 0u);

    {  // what the peer sent after its error packet is dropped
        StdoutCapture out;
        r.feed_run(frame("also lost"));
        EXPECT_EQ(out.lines(), Lines{kDropping});
    }
    {
        StdoutCapture out;
        r.feed_run(proto("RESET_CONFIRM"));
        EXPECT_EQ(out.lines(), Lines{"Received reset confirmation"});
    }
    EXPECT_FALSE(r.ms.protocol_mode());
    r.feed_run(frame("after"));
    EXPECT_EQ(r.got, std::vector<std::string>{"after"});
    // Only the first error packet was written. Neither the dropped data nor the confirm is
    // answered.
    EXPECT_EQ(r.t.writes.size(), 1u);
}

// Outside protocol mode the FFFFFFFF marker has no special meaning. It is read as a length, and
// the text length 13 behind it as that length's checksum. The CRC of four FF bytes is 4294967295,
// so the check fails and the stream asks for a reset like for any damaged header.
TEST(MessageStreamReceive, ResetConfirmInNormalModeFailsTheLengthCrc) {
    Rig r;
    r.ms.start_receiving();
    StdoutCapture out;
    r.feed_run(proto("RESET_CONFIRM"));
    EXPECT_EQ(out.lines(),
              (Lines{"[MessageStream] Length header CRC check failed: expected 13, got 4294967295",
                     kResetting, kResetDone}));
    EXPECT_EQ(r.t.writes, std::vector<Bytes>{error_packet(1)});
    EXPECT_TRUE(r.ms.protocol_mode());
}

// Here the header checksum is valid, so only the size check can refuse the length. It does so from
// the 8 header bytes alone, without waiting for a payload: with a limit of 64, a length of 65 is
// already too much.
TEST(MessageStreamReceive, LengthAboveTheLimitResetsWithBufferOverflowNotice) {
    struct Case {
        std::size_t max;
        std::uint32_t length;
    } cases[] = {{64, 65}, {64, 0xFFFFFFFFu}, {MessageStream::kDefaultMaxBufferSize, 52428801u}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        Rig r(c.max);
        r.ms.start_receiving();
        StdoutCapture out;
        r.feed_run(concat({le32(c.length), le32(crc_of(le32(c.length)))}));
        EXPECT_EQ(out.lines(), (Lines{"[MessageStream] Invalid length header: " + std::to_string(c.length),
                                      kResetting, kResetDone}));
        EXPECT_EQ(r.t.writes, std::vector<Bytes>{error_packet(3)});
        EXPECT_TRUE(r.ms.protocol_mode());
        EXPECT_FALSE(r.ms.expected_length());
    }
}

// A damaged payload does not lose the framing, since the length was verified separately. The
// stream reports code 2, hands the bytes over as they came and parses the next frame without a
// reset.
TEST(MessageStreamReceive, PayloadCrcFailureIsReportedButDelivered) {
    struct Case {
        const char* name;
        std::size_t corrupt_at;  // index into the frame of "hello"
        std::string delivered;
    } cases[] = {{"payload CRC byte", 8 + 5 + 3, "hello"}, {"payload byte", 8 + 1, "hallo"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.ms.start_receiving();
        Bytes f = frame("hello");
        // Index 9 is the second payload byte, and XOR with 'e' ^ 'a' turns "hello" into "hallo".
        // Index 16 is the last of the 17 frame bytes, the top byte of the payload CRC, so there
        // the payload itself stays "hello".
        f[c.corrupt_at] ^= (c.corrupt_at == 9 ? ('e' ^ 'a') : 0x80);
        // The payload CRC sits at bytes 13 to 16, after 8 header and 5 payload bytes. It is read
        // after the corruption, because the message shows the value that arrived.
        const std::uint32_t message_crc = f[13] | f[14] << 8 | f[15] << 16 | std::uint32_t(f[16]) << 24;
        const std::uint32_t calculated = crc_of(bytes_of(c.delivered));
        StdoutCapture out;
        r.feed_run(concat({f, frame("next")}));
        EXPECT_EQ(out.lines(), Lines{"[MessageStream] Message CRC check failed: expected " +
                                     std::to_string(message_crc) + ", got " + std::to_string(calculated)});
        EXPECT_EQ(r.t.writes, std::vector<Bytes>{error_packet(2)});
        EXPECT_EQ(r.got, (std::vector<std::string>{c.delivered, "next"}));
        EXPECT_FALSE(r.ms.protocol_mode());
    }
}

// The packet's own CRC is deliberately wrong: it must not be checked.
TEST(MessageStreamReceive, ErrorPacketAnswersResetConfirmAndDiscardsWhatFollows) {
    struct Case {
        int code;
        const char* name;
        bool crc;
    } cases[] = {{1, "LENGTH_CRC_FAILED", true},  {2, "MESSAGE_CRC_FAILED", true},
                 {3, "BUFFER_OVERFLOW", true},    {0, "UNKNOWN_ERROR", true},
                 {4, "UNKNOWN_ERROR", true},      {255, "UNKNOWN_ERROR", true},
                 {2, "MESSAGE_CRC_FAILED", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        Rig r(MessageStream::kDefaultMaxBufferSize, c.crc);
        r.ms.start_receiving();
        Bytes packet = error_packet(std::uint8_t(c.code), c.crc);
        // Without checksums the last byte is the error code itself, so changing it would alter the
        // case instead of a CRC.
        if (c.crc) packet.back() ^= 0xFF;
        {
            StdoutCapture out;
            // All three frames come in one read. What precedes the error packet is delivered, and
            // what follows it is discarded by the reset, so its sender has to send it again after
            // the confirm.
            r.feed_run(concat({frame("before", c.crc), packet, frame("discarded", c.crc)}));
            EXPECT_EQ(out.lines(),
                      (Lines{std::string("Received error packet: ") + c.name, kResetting, kResetDone}));
        }
        ASSERT_EQ(r.t.writes.size(), 1u);
        EXPECT_EQ(r.t.writes[0], proto("RESET_CONFIRM"));
        // The receiver of an error packet answers and is back in normal mode at once; only the
        // side that detected the fault waits for a confirm. The next frame is therefore delivered
        // without a handshake.
        EXPECT_FALSE(r.ms.protocol_mode());
        EXPECT_EQ(r.ms.buffered(), 0u);
        r.feed_run(frame("later", c.crc));
        EXPECT_EQ(r.got, (std::vector<std::string>{"before", "later"}));
    }
}

TEST(MessageStreamReceive, ProtocolMode) {
    // Eight bytes, marker and text length, are needed to recognise a protocol message. Seven are
    // therefore kept, and the eighth shows that the data is something else, so all of it is
    // dropped.
    const Bytes junk7 = {1, 2, 3, 4, 5, 6, 7};
    // RESET_CONFIRM is 13 characters, so 37 spaces make a 50-byte text that is still accepted and
    // 38 make 51, which is ignored. Surrounding white space does not matter. An ignored message is
    // consumed without output and protocol mode stays on.
    const Bytes confirm = proto("RESET_CONFIRM");
    const std::string confirmed = "Received reset confirmation";
    struct Case {
        const char* name;
        std::vector<Bytes> reads;
        bool protocol_after;
        Lines lines;
        std::vector<std::string> delivered;
        // One protocol message is handled per read. After HELLO the 21 bytes of the confirm stay
        // buffered until another read arrives. That read then ends protocol mode, and its own
        // bytes are discarded as bytes following the confirm.
        std::size_t buffered_after;
    } cases[] = {
        {"seven bytes are held", {junk7}, true, {}, {}, 7},
        {"the eighth byte drops them all", {junk7, {8}}, true, {kDropping}, {}, 0},
        {"a frame is dropped", {frame("x")}, true, {kDropping}, {}, 0},
        {"RESET_CONFIRM", {confirm}, false, {confirmed}, {}, 0},
        {"RESET_CONFIRM in 1-byte pieces",
         {Bytes(confirm.begin(), confirm.begin() + 5), Bytes(confirm.begin() + 5, confirm.begin() + 9),
          Bytes(confirm.begin() + 9, confirm.end())},
         false,
         {confirmed},
         {},
         0},
        {"surrounded by white space", {proto("\n  RESET_CONFIRM\t \r\n")}, false, {confirmed}, {}, 0},
        {"exactly 50 bytes", {proto("RESET_CONFIRM" + std::string(37, ' '))}, false, {confirmed}, {}, 0},
        {"51 bytes are ignored", {proto("RESET_CONFIRM" + std::string(38, ' '))}, true, {}, {}, 0},
        {"invalid UTF-8 is ignored", {proto("RESET_CONFIRM\xFF")}, true, {}, {}, 0},
        {"other text is ignored", {proto("HELLO")}, true, {}, {}, 0},
        {"bytes after RESET_CONFIRM are discarded",
         {concat({confirm, frame("lost")})},
         false,
         {confirmed},
         {},
         0},
        {"the next read's frame is delivered", {confirm, frame("kept")}, false, {confirmed}, {"kept"}, 0},
        {"after an ignored message the rest waits for the next read",
         {concat({proto("HELLO"), confirm})},
         true,
         {},
         {},
         21},
        {"and is handled on that read",
         {concat({proto("HELLO"), confirm}), frame("lost")},
         false,
         {confirmed},
         {},
         0},
        {"a growing protocol message overflows the buffer",
         {concat({le32(0xFFFFFFFFu), le32(1000), Bytes(60, 'x')})},
         true,
         {"Buffer size: 68 exceeds maximum allowed limit", kResetting, kResetDone},
         {},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A limit of 64 lets a small input overflow: the message announcing 1000 bytes has brought
        // 8 + 60 = 68 when the check runs.
        Rig r(64);
        r.ms.start_receiving();
        r.enter_protocol_mode();
        StdoutCapture out;
        for (const auto& b : c.reads) r.feed_run(b);
        EXPECT_EQ(out.lines(), c.lines);
        EXPECT_EQ(r.ms.protocol_mode(), c.protocol_after);
        EXPECT_EQ(r.got, c.delivered);
        EXPECT_EQ(r.ms.buffered(), c.buffered_after);
        EXPECT_FALSE(r.ms.expected_length());
        // The overflow case is the only one that expects three lines, and the only one that writes
        // anything.
        const bool overflow = c.lines.size() == 3;
        EXPECT_EQ(r.t.writes, overflow ? std::vector<Bytes>{error_packet(3)} : std::vector<Bytes>{});
    }
}

TEST(MessageStreamReceive, EndOfTheLoop) {
    struct Case {
        const char* name;
        bool read_fails;
        bool callback_throws;
        Lines lines;
    } cases[] = {
        {"empty read", false, false, {}},
        {"failed read", true, false, {"[MessageStream] Error in receive loop: boom"}},
        {"callback throws", false, true, {"[MessageStream] Error in receive loop: bad callback"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        if (c.callback_throws) {
            r.ms.on_message = [&r](Bytes b) -> awaitable<void> {
                r.got.push_back(to_string(b));
                throw Error("bad callback");
                // Never reached, but it makes the lambda a coroutine. Without a co_ keyword in the
                // body the lambda would be a plain function that throws when called, not when
                // awaited.
                co_return;
            };
        }
        r.t.feed(frame("a"));
        if (c.read_fails) {
            r.t.feed_error("boom");
        } else if (!c.callback_throws) {
            r.t.feed_eof();
        }
        // Bait for a loop that fails to stop: the frame has to remain in the transport's script
        // once the loop has ended.
        r.t.feed(frame("never read"));
        StdoutCapture out;
        r.start();
        EXPECT_EQ(out.lines(), c.lines);
        EXPECT_EQ(r.got, std::vector<std::string>{"a"});
        EXPECT_FALSE(r.t.script_empty());
        // The loop handles its own failures: it prints them and finishes normally. The task
        // therefore shows as done, neither cancelled nor carrying an exception, whichever way it
        // ended.
        auto task = r.ms.receive_task();
        ASSERT_TRUE(task.valid());
        EXPECT_TRUE(task.done());
        EXPECT_FALSE(task.cancelled());
        EXPECT_FALSE(task.exception());
        // An ended loop stays recorded and is not restarted.
        r.ms.start_receiving();
        r.run();
        EXPECT_EQ(r.got.size(), 1u);
    }
}

TEST(MessageStreamReceive, StartTwiceRunsOneLoopAndStopEndsItQuietly) {
    Rig r;
    r.ms.start_receiving();
    r.ms.start_receiving();
    r.feed_run(concat({frame("one"), frame("two")}));
    EXPECT_EQ(r.got, (std::vector<std::string>{"one", "two"}));
    // The handle is taken before the stop because stop_receiving() makes receive_task() return an
    // invalid one. A loop that ends by itself, in contrast, stays recorded.
    auto task = r.ms.receive_task();
    StdoutCapture out;
    r.ms.stop_receiving();
    r.run();
    EXPECT_EQ(out.lines(), Lines{});
    EXPECT_FALSE(r.ms.receive_task().valid());
    EXPECT_TRUE(task.done());
    EXPECT_FALSE(task.exception());
    // Nobody reads this frame, so the count stays at two.
    r.feed_run(frame("three"));
    EXPECT_EQ(r.got.size(), 2u);
}

// After the header is consumed, payload and checksum must fit the limit together. A payload of max
// - 4 fills it exactly; max - 3 gives 52428801, one byte over. The whole frame is max + 8 bytes,
// which still fits because the header has left the buffer before the rest piles up.
TEST(MessageStreamReceive, AssemblesTheLargestFrameThatFitsTheDefaultLimit) {
    const std::size_t max = MessageStream::kDefaultMaxBufferSize;
    struct Case {
        std::size_t payload;
        bool fits;
        std::size_t chunk;  // the most one transport read returns
    } cases[] = {{max - 4, true, 4096}, {max - 3, false, 4096}, {max - 4, true, std::size_t(1) << 30}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        SCOPED_TRACE(c.chunk);
        Rig r;
        r.t.chunk = c.chunk;
        std::string payload(c.payload, '\0');
        // i * 31 alone repeats every 256 bytes, so each 4096-byte piece would look the same.
        // Mixing in i >> 12 makes neighbouring pieces differ, and a swapped or doubled read shows
        // up.
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = char((i * 31) ^ (i >> 12));
        const Bytes f = frame(payload);
        r.ms.start_receiving();
        StdoutCapture out;
        r.feed_run(f);
        const auto lines = out.lines();
        if (c.fits) {
            EXPECT_EQ(lines, Lines{});
            ASSERT_EQ(r.got.size(), 1u);
            // Compared as a bool because EXPECT_EQ would print both 50 MiB strings on a mismatch.
            EXPECT_TRUE(r.got[0] == payload);
            if (c.chunk == 4096) {
                EXPECT_EQ(r.got_after_reads[0], (f.size() + 4095) / 4096);
            }
        } else {
            EXPECT_EQ(lines,
                      (Lines{"Buffer size: 52428801 exceeds maximum allowed limit", kResetting, kResetDone}));
            EXPECT_TRUE(r.got.empty());
        }
    }
}

// A payload's storage handed back is where the next large frame assembles; one that no frame
// takes is let go after a while, so an idle link does not hold it.
TEST(MessageStreamReceive, AStorageHandedBackServesTheNextLargeFrameOrIsLetGo) {
    using namespace std::chrono_literals;
    Rig r;
    // Shortened so that the test can wait for the release in real time.
    r.ms.spare_kept = 50ms;
    std::vector<Bytes> payloads;
    r.ms.on_message = [&payloads](Bytes b) -> awaitable<void> {
        payloads.push_back(std::move(b));
        co_return;
    };
    r.ms.start_receiving();
    const std::string big(3 << 20, 'b');
    r.feed_run(frame(big));
    ASSERT_EQ(payloads.size(), 1u);
    // The address identifies the storage later, so it is noted before the vector is moved away.
    const std::uint8_t* first = payloads[0].data();
    // The returned vector has no capacity, which shows that the stream kept the storage instead of
    // handing it back.
    EXPECT_EQ(r.ms.recycle(std::move(payloads[0])).capacity(), 0u);
    EXPECT_GE(r.ms.spare_bytes(), big.size());
    // At 2 MiB the payload fits the 3 MiB storage without reallocation, so it must appear at the
    // same address. While the payload is out, spare_bytes() is 0.
    r.feed_run(frame(std::string(2 << 20, 'c')));
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_EQ(payloads[1].data(), first);
    EXPECT_EQ(r.ms.spare_bytes(), 0u);
    EXPECT_TRUE(to_string(payloads[1]) == std::string(2 << 20, 'c'));

    r.ms.recycle(std::move(payloads[1]));
    EXPECT_GT(r.ms.spare_bytes(), 0u);
    // The release depends on time passing, which poll() does not wait for. The loop below
    // therefore waits in steps of up to 10 ms, and the 5 s deadline keeps a missing release from
    // hanging the test.
    r.io.restart();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (r.ms.spare_bytes() > 0 && std::chrono::steady_clock::now() < deadline) r.io.run_one_for(10ms);
    EXPECT_EQ(r.ms.spare_bytes(), 0u);
}

TEST(MessageStreamSend, FramesLeaveInOrderAndAFailedWriteFailsOnlyItsSend) {
    Rig r;
    // Writes are counted from 0, so this breaks the second one. The fake still records the
    // attempt, which is why all three frames appear in writes.
    r.t.failing_writes = {1};
    std::string a, b, c;
    spawn(r.io.get_executor(), send_and_record(r.ms, "first", &a));
    spawn(r.io.get_executor(), send_and_record(r.ms, "second", &b));
    spawn(r.io.get_executor(), send_and_record(r.ms, "", &c));
    r.run();
    EXPECT_EQ(a, "ok");
    EXPECT_EQ(b, "write broke");
    EXPECT_EQ(c, "ok");
    EXPECT_EQ(r.t.writes, (std::vector<Bytes>{frame("first"), frame("second"), frame("")}));
}

TEST(MessageStreamSend, WithoutCrcFramesCarryNoChecksums) {
    Rig r(64, false);
    std::string a;
    spawn(r.io.get_executor(), send_and_record(r.ms, "abc", &a));
    r.run();
    EXPECT_EQ(a, "ok");
    // Four length bytes and the payload, 7 bytes in all; the flag given to the constructor governs
    // sending as well as receiving.
    EXPECT_EQ(r.t.writes, std::vector<Bytes>{concat({le32(3), bytes_of("abc")})});
}

TEST(MessageStreamSend, ResetFailsTheSendInFlightAndQueuedOnesThenANewSendWorks) {
    Rig r;
    // While this gate is unset, a write that has begun does not finish. The fake records a write
    // when it begins, so one entry in writes means A is in flight.
    r.t.write_gate = std::make_shared<Completion<void>>();
    std::string a, b, c;
    spawn(r.io.get_executor(), send_and_record(r.ms, "A", &a));
    spawn(r.io.get_executor(), send_and_record(r.ms, "B", &b));
    spawn(r.io.get_executor(), send_and_record(r.ms, "C", &c));
    r.run();
    ASSERT_EQ(r.t.writes.size(), 1u);  // A is being written, B and C wait in the queue
    {
        StdoutCapture out;
        r.ms.reset();
        EXPECT_EQ(out.lines(), (Lines{kResetting, kResetDone}));
    }
    r.run();
    EXPECT_EQ(a, "");  // A has started: it leaves whole, and its send completes then
    for (const auto* o : {&b, &c}) EXPECT_EQ(*o, "Send operation cancelled due to reset");
    EXPECT_TRUE(r.ms.protocol_mode());

    r.t.write_gate->set_value();
    // With the pointer cleared, D's write finds no gate and can finish without further help.
    r.t.write_gate.reset();
    std::string d;
    spawn(r.io.get_executor(), send_and_record(r.ms, "D", &d));
    r.run();
    // A send in protocol mode is not held back.
    EXPECT_EQ(d, "ok");
    EXPECT_EQ(r.t.writes, (std::vector<Bytes>{frame("A"), frame("D")}));
    EXPECT_TRUE(r.ms.protocol_mode());
}

TEST(MessageStreamSend, IncomingErrorPacketFailsPendingSends) {
    Rig r;
    r.ms.start_receiving();
    r.t.write_gate = std::make_shared<Completion<void>>();
    std::string a, b;
    spawn(r.io.get_executor(), send_and_record(r.ms, "A", &a));
    spawn(r.io.get_executor(), send_and_record(r.ms, "B", &b));
    r.run();
    StdoutCapture out;
    r.feed_run(error_packet(2));
    // A is still being written: it leaves whole and the confirm follows it; B never started.
    EXPECT_EQ(a, "");
    EXPECT_EQ(b, "Send operation cancelled due to reset");
    // The confirm has to wait its turn: written now, it would land in the middle of A's bytes on
    // the wire.
    EXPECT_EQ(r.t.writes, (std::vector<Bytes>{frame("A")}));
    r.t.write_gate->set_value();
    r.t.write_gate.reset();
    r.run();
    EXPECT_EQ(a, "ok");
    EXPECT_FALSE(r.ms.protocol_mode());
    EXPECT_EQ(r.t.writes, (std::vector<Bytes>{frame("A"), proto("RESET_CONFIRM")}));
}

// The expected lines also fix the order of steps. A detected fault sends its error packet first
// and then resets; a received error packet resets first and then sends the confirm. In both cases
// a failed write is only printed, and the mode changes as if it had gone out.
TEST(MessageStreamSend, FailedErrorPacketOrConfirmIsPrintedAndTheStateChangeStands) {
    struct Case {
        const char* name;
        Bytes input;
        Lines lines;
        bool protocol_after;
    } cases[] = {
        {"error packet",
         bad_header(),
         {"[MessageStream] Length header CRC check failed: expected 0, got " +
              std::to_string(crc_of(le32(1))),
          "Failed to send error packet: write broke", kResetting, kResetDone},
         true},
        {"RESET_CONFIRM",
         error_packet(1),
         {"Received error packet: LENGTH_CRC_FAILED", kResetting, kResetDone,
          "Failed to send protocol message 'RESET_CONFIRM': write broke"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.t.failing_writes = {0};
        r.ms.start_receiving();
        StdoutCapture out;
        r.feed_run(c.input);
        EXPECT_EQ(out.lines(), c.lines);
        EXPECT_EQ(r.ms.protocol_mode(), c.protocol_after);
        EXPECT_FALSE(r.ms.receive_task().done());  // the receive side carries on
    }
}

// With nothing queued or being written, a frame leaves from its sender's own turn: written before
// submit returns, no task involved, its parts as one unit.
TEST(MessageStreamSendAtOnce, AFrameLeavesFromItsSendersTurn) {
    Rig r;
    r.t.direct = true;
    // The payload "abc" is split: the front holds the frame head plus one byte of room for 'a',
    // and "bc" travels as a separate part.
    WriteUnit parts{Bytes(FrameEncoder::frame_head(true) + 1), bytes_of("bc"), nullptr, Bytes()};
    parts.front.back() = 'a';
    // The checksum passed in covers the whole payload, since a CRC over one part would not match
    // what the peer computes for "abc".
    FrameEncoder::seal_unit(parts, true, crc32(bytes_of("abc").data(), 3));
    // A null result means there is nothing left to wait for. The write is checked before the
    // context has run at all, so no task can have made it.
    EXPECT_EQ(r.ms.submit(std::move(parts)), nullptr);
    EXPECT_EQ(r.t.writes, std::vector<Bytes>{frame("abc")});
    std::string a;
    spawn(r.io.get_executor(), send_and_record(r.ms, "next", &a));
    r.run();
    EXPECT_EQ(a, "ok");
    EXPECT_EQ(r.t.writes, (std::vector<Bytes>{frame("abc"), frame("next")}));
}

// A frame the transport could not take whole has started: later sends queue behind it and leave
// after its rest, in order, each written at once in its turn as the first was (their rests
// owed and finished the same way); its own send completes once the rest has gone.
TEST(MessageStreamSendAtOnce, SendsQueueBehindAFrameWhoseRestIsOwed) {
    Rig r;
    r.t.direct = true;
    // "first, long" makes a 23-byte frame. The transport takes 8 bytes at once and owes the rest
    // until rest_gate is set.
    r.t.takes_at_once = 8;
    r.t.rest_gate = std::make_shared<Completion<void>>();
    std::string a, b, c;
    spawn(r.io.get_executor(), send_and_record(r.ms, "first, long", &a));
    spawn(r.io.get_executor(), send_and_record(r.ms, "B", &b));
    spawn(r.io.get_executor(), send_and_record(r.ms, "C", &c));
    r.run();
    EXPECT_EQ(r.t.writes, std::vector<Bytes>{frame("first, long")});
    EXPECT_EQ(a, "");
    // The started frame is not part of the queue: only B and C count, 13 bytes each, 26 together.
    EXPECT_EQ(r.ms.queued_bytes(), frame("B").size() + frame("C").size());
    r.t.rest_gate->set_value();
    r.run();
    // B and C are longer than 8 bytes too, so each leaves a rest of its own. The gate is already
    // set by then and does not hold them up.
    EXPECT_EQ(r.t.rests_finished, 3u);
    EXPECT_EQ(a, "ok");
    EXPECT_EQ(b, "ok");
    EXPECT_EQ(c, "ok");
    EXPECT_EQ(r.t.writes, (std::vector<Bytes>{frame("first, long"), frame("B"), frame("C")}));
}

// A reset leaves the send whose rest is owed alone: the rest goes first (the frame has started on
// the wire) and that send completes then; the reset's own answer and later sends follow it.
TEST(MessageStreamSendAtOnce, ResetFailsTheStartedSendButItsRestStillLeavesFirst) {
    Rig r;
    r.ms.start_receiving();
    r.t.direct = true;
    r.t.takes_at_once = 8;
    r.t.rest_gate = std::make_shared<Completion<void>>();
    std::string a, b;
    spawn(r.io.get_executor(), send_and_record(r.ms, "started", &a));
    spawn(r.io.get_executor(), send_and_record(r.ms, "queued", &b));
    r.run();
    {
        StdoutCapture quiet;
        r.feed_run(error_packet(2));
    }
    EXPECT_EQ(a, "");
    EXPECT_EQ(b, "Send operation cancelled due to reset");
    EXPECT_EQ(r.t.writes, std::vector<Bytes>{frame("started")});  // RESET_CONFIRM waits for the rest
    std::string d;
    spawn(r.io.get_executor(), send_and_record(r.ms, "after", &d));
    // RESET_CONFIRM and then "after" are lined up behind the unfinished frame when the gate opens,
    // so the order of writes shows that neither overtook it.
    r.t.rest_gate->set_value();
    r.run();
    EXPECT_EQ(d, "ok");
    EXPECT_EQ(r.t.writes, (std::vector<Bytes>{frame("started"), proto("RESET_CONFIRM"), frame("after")}));
    EXPECT_EQ(a, "ok");
}

// What waits for the peer counts from the send until the frame's write has ended, whichever way
// it goes: through the send loop, or from its sender's turn with a rest owed; a reset drops the
// queue at once, a rest owed still counts until it has gone. Each fall is reported.
TEST(MessageStreamSend, WaitingBytesCountEveryFrameUntilItsWriteEnds) {
    struct Case {
        const char* name;
        bool direct;
        bool reset;
    } cases[] = {
        {"send loop", false, false},
        {"rest owed", true, false},
        {"send loop, reset", false, true},
        {"rest owed, reset", true, true},
    };
    // first is 11 + 12 = 23 bytes and later is 13 + 13 = 26. waiting_bytes() starts at 49 and
    // queued_bytes() at 26, the difference being the frame in flight.
    const std::size_t first = frame("first, long").size(), later = frame("B").size() + frame("C").size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        int drains = 0;
        r.ms.on_drain = [&drains] { ++drains; };
        // A reference to the transport's own pointer, so setting or clearing gate below changes
        // what the transport sees.
        auto& gate = c.direct ? r.t.rest_gate : r.t.write_gate;
        gate = std::make_shared<Completion<void>>();
        r.t.direct = c.direct;
        r.t.takes_at_once = 8;
        std::string a, b, d;
        spawn(r.io.get_executor(), send_and_record(r.ms, "first, long", &a));
        spawn(r.io.get_executor(), send_and_record(r.ms, "B", &b));
        spawn(r.io.get_executor(), send_and_record(r.ms, "C", &d));
        r.run();
        EXPECT_EQ(r.ms.queued_bytes(), later);
        EXPECT_EQ(r.ms.waiting_bytes(), first + later);
        EXPECT_EQ(drains, 0);
        if (c.reset) {
            {
                StdoutCapture quiet;
                r.ms.reset();
            }
            r.run();
            // Dropping B and C lowers the waiting total from 49 to 23, and that fall must be
            // reported although no write has ended.
            EXPECT_GE(drains, 1);
            EXPECT_EQ(r.ms.queued_bytes(), 0u);
            // The unit in flight still leaves whole, and counts until it has.
            EXPECT_EQ(r.ms.waiting_bytes(), first);
        }
        const int before = drains;
        const bool still_waiting = r.ms.waiting_bytes() > 0;
        gate->set_value();
        gate.reset();
        r.run();
        EXPECT_EQ(r.ms.waiting_bytes(), 0u);
        // Bytes are still owed at this point, 49 without a reset and 23 with one, so their
        // departure has to raise the drain count again.
        if (still_waiting) {
            EXPECT_GT(drains, before);
        }
        EXPECT_EQ(a, "ok");  // in flight at the reset: it left whole
        EXPECT_EQ(d, c.reset ? "Send operation cancelled due to reset" : "ok");
    }
}

TEST(MessageStreamSendAtOnce, AFailedWriteFailsOnlyItsSend) {
    Rig r;
    r.t.direct = true;
    // The very first write fails, made from its sender's own turn. The error reaches that sender
    // alone, and the next frame still goes out.
    r.t.failing_writes = {0};
    std::string a, b;
    spawn(r.io.get_executor(), send_and_record(r.ms, "first", &a));
    spawn(r.io.get_executor(), send_and_record(r.ms, "second", &b));
    r.run();
    EXPECT_EQ(a, "write broke");
    EXPECT_EQ(b, "ok");
    EXPECT_EQ(r.t.writes, (std::vector<Bytes>{frame("first"), frame("second")}));
}

TEST(MessageStreamLifecycle, DestroyFailsSendsStopsReceivingAndDetachesTheCallback) {
    Rig r;
    r.ms.start_receiving();
    // Protocol mode is switched on beforehand so the test can show that destroy() does not clear
    // it.
    r.enter_protocol_mode();
    r.t.write_gate = std::make_shared<Completion<void>>();
    std::string a, b;
    spawn(r.io.get_executor(), send_and_record(r.ms, "A", &a));
    spawn(r.io.get_executor(), send_and_record(r.ms, "B", &b));
    r.run();
    auto receiving = r.ms.receive_task();
    {
        StdoutCapture out;
        r.ms.destroy();
        r.run();
        EXPECT_EQ(out.lines(), Lines{"[MessageStream] Destroyed"});
    }
    // Unlike a reset, destroy() also fails the send whose write is in flight. A does not wait for
    // the gate, which stays closed here.
    EXPECT_EQ(a, "MessageStream destroyed");
    EXPECT_EQ(b, "MessageStream destroyed");
    EXPECT_FALSE(r.ms.on_message);
    EXPECT_FALSE(r.ms.receive_task().valid());
    EXPECT_TRUE(receiving.done());
    EXPECT_FALSE(receiving.exception());
    EXPECT_TRUE(r.ms.protocol_mode());  // left as it was
    // The bytes stay in the script because the receive loop has ended. The Rig's destructor then
    // calls shutdown() on the destroyed stream, so that order of calls has to work as well.
    r.feed_run(proto("RESET_CONFIRM"));
    EXPECT_FALSE(r.t.script_empty());  // nobody reads any more
}

awaitable<void> shut_down(MessageStream& ms, bool* done) {
    // The flag is set only after shutdown() has returned, so a shutdown that hangs shows up as
    // false instead of blocking the test.
    co_await ms.shutdown();
    *done = true;
}

// Every task the stream started has ended once shutdown() returns, whatever state the loops were
// in: a read waiting for bytes, a send loop waiting on a write with a send queued behind it. Destroying
// the stream then leaves nothing behind to touch it (the sanitizer build would see a use after free).
TEST(MessageStreamLifecycle, ShutdownJoinsEveryLoopSoNoTaskOutlivesTheStream) {
    // Built by hand instead of with Rig because the stream must be destroyed in mid-test, while
    // the context and the transport live on.
    asio::io_context io;
    FakeTransport t;
    auto ms = std::make_unique<MessageStream>(io.get_executor(), t);
    auto run = [&io] {
        io.restart();
        while (io.poll() > 0) {
        }
    };
    // The registry belongs to the io_context and not to the stream, so it can still be asked for
    // live tasks after the stream has ended its own.
    auto& registry = asio::use_service<TaskRegistry>(io);
    t.write_gate = std::make_shared<Completion<void>>();
    std::string a, b;
    ms->start_receiving();
    spawn(io.get_executor(), send_and_record(*ms, "A", &a));
    run();
    {
        StdoutCapture quiet;
        ms->reset();  // A's write still waits
    }
    spawn(io.get_executor(), send_and_record(*ms, "B", &b));
    run();
    ASSERT_EQ(t.writes.size(), 1u);  // B waits behind A
    ASSERT_GE(registry.size(), 3u);  // the receive loop, the send loop, B's sender

    bool done = false;
    StdoutCapture out;
    spawn(io.get_executor(), shut_down(*ms, &done));
    run();
    EXPECT_TRUE(done);
    // shutdown() prints nothing, whereas destroy() prints a line.
    EXPECT_EQ(out.lines(), Lines{});
    EXPECT_EQ(a, "MessageStream destroyed");
    EXPECT_EQ(b, "MessageStream destroyed");
    // Zero covers the loops, both senders and the task that ran shut_down itself.
    EXPECT_EQ(registry.size(), 0u);
    // Resets the unique_ptr and so destroys the stream, unlike ms->reset() above, which resets the
    // stream's state.
    ms.reset();
    // Opening the gate now would wake any write still waiting on it, and that task would reach
    // into the destroyed stream. B was never written, so the count stays at one.
    t.write_gate->set_value();
    run();
    EXPECT_EQ(t.writes.size(), 1u);
}

}  // namespace
}  // namespace ns
