/*
 * Drives the frame decoder with byte sequences cut into chosen reads and compares the events it
 * reports, together with the mode, held bytes and awaited length it is left with. Bytes go in
 * through feed(), or through prepare() and commit() when a read is to land in the decoder's own
 * buffer, and next() is then called until it answers need_more. The table tests turn the events
 * into short strings tagged with the read that produced them, so when an event appears is checked
 * along with what it says. The later tests call the decoder directly to check read sizes, buffer
 * growth and payloads whose front is split off.
 */
#include "link/frame_decoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "link/crc32.hpp"
#include "link/message_stream.hpp"
#include "tests/link/fake_transport.hpp"

namespace ns {
namespace {

using test::bytes_of;
using test::concat;
using Kind = FrameDecoder::Kind;
using Events = std::vector<std::string>;

// Small on purpose, so that tables can reach the limit with short literals: a 60-byte payload plus
// its 4-byte CRC fills it exactly.
constexpr std::size_t kMax = 64;
// Stands for an empty optional so that a table row can hold a plain integer. It cannot be confused
// with an awaited length here, since lengths above kMax are refused.
constexpr std::uint32_t kNoLength = 0xFFFFFFFFu;  // expected_length() empty

// Least significant byte first, the order in which the wire carries lengths: 5 gives 05 00 00 00.
Bytes le32(std::uint32_t v) {
    return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}
// With CRC the wire form is length (4), CRC of the length (4), payload, CRC of the payload (4), so
// "hello" takes 17 bytes. Without CRC only the length and the payload remain, so "ab" takes 6. The
// read indices expected in the tables follow from these sizes.
Bytes frame(std::string_view payload, bool crc = true) { return FrameEncoder::frame(bytes_of(payload), crc); }
// The wire form is four FF bytes, a 4-byte length and the text, with no CRC; RESET_CONFIRM
// therefore takes 4 + 4 + 13 = 21 bytes.
Bytes proto(std::string_view text) { return FrameEncoder::protocol_message(text); }
Bytes error_packet(std::uint8_t code, bool crc = true) { return FrameEncoder::error_packet(code, crc); }
// A length header with a valid CRC of its own and nothing behind it, so a test can announce a
// payload of any size without building one.
Bytes header(std::uint32_t length) { return concat({le32(length), le32(crc32(le32(length).data(), 4))}); }
// The half-open range [from, to) of b. Both ends must lie within b, as nothing checks them.
Bytes bytewise(const Bytes& b, std::size_t from, std::size_t to) {
    return Bytes(b.begin() + std::ptrdiff_t(from), b.begin() + std::ptrdiff_t(to));
}
// Each byte of b as a read of its own.
std::vector<Bytes> one_byte_reads(const Bytes& b) {
    std::vector<Bytes> out;
    // The braces build a one-element Bytes holding c; parentheses would ask for c zero bytes
    // instead.
    for (auto c : b) out.push_back({c});
    return out;
}

// "#<read index> <event>": which read's processing produced it, and what it said.
std::string describe(std::size_t read, const FrameDecoder::Event& e) {
    // The read index is part of the compared text, so an event that comes out one read early or
    // late fails the test even when its content is right.
    std::string s = "#" + std::to_string(read) + " ";
    switch (e.kind) {
        case Kind::need_more:
            return s + "need_more";
        case Kind::frame:
            s += (e.crc_failed ? "damaged frame " : "frame ") +
                 std::string(e.payload.begin(), e.payload.end());
            // The CRC pair is printed as received/calculated, the same order as for a failed
            // length CRC, and only for damaged frames, which keeps rows for good frames short.
            if (e.crc_failed) s += " " + std::to_string(e.received) + "/" + std::to_string(e.calculated);
            return s;
        case Kind::error_packet:
            return s + "error packet " + std::to_string(e.code);
        case Kind::reset_confirmed:
            return s + "reset confirmed";
        case Kind::protocol_ignored:
            return s + "protocol message ignored";
        case Kind::non_protocol_dropped:
            return s + "non-protocol data dropped";
        case Kind::buffer_overflow:
            return s + "buffer overflow " + std::to_string(e.size);
        case Kind::length_crc_failed:
            return s + "length CRC failed " + std::to_string(e.received) + "/" + std::to_string(e.calculated);
        case Kind::invalid_length:
            return s + "invalid length " + std::to_string(e.size);
    }
    // Reached only for a kind the switch does not name; such a value then shows up as a mismatch
    // in the event list.
    return s + "?";
}

// Feeds each read, then takes events until the decoder needs more, as the stream does.
Events drive(FrameDecoder& d, const std::vector<Bytes>& reads) {
    Events out;
    for (std::size_t i = 0; i < reads.size(); ++i) {
        d.feed(reads[i].data(), reads[i].size());
        // One read can complete several frames, so events are taken until need_more; stopping
        // after the first would blame the later ones on the next read.
        for (;;) {
            auto e = d.next();
            if (e.kind == Kind::need_more) break;
            out.push_back(describe(i, e));
        }
        // Asks once more with no new bytes. This matters where bytes are still held, as after an
        // ignored protocol message: they must not be parsed until another read comes in.
        EXPECT_EQ(d.next().kind, Kind::need_more) << "need_more must hold until more bytes arrive";
    }
    return out;
}

// One row of a table: the reads, the events they must give, and the decoder's state afterwards.
// Rows fill the fields by position, so inserting or reordering a field silently changes what
// existing rows mean. The defaults describe a decoder with CRC that starts and ends in normal mode
// with nothing held.
struct Case {
    const char* name;
    std::vector<Bytes> reads;
    Events events;
    bool protocol_after = false;
    std::size_t buffered_after = 0;
    std::uint32_t expected_after = kNoLength;
    bool crc = true;
    bool start_in_protocol_mode = false;
};

// Gives each row a new decoder, so rows cannot influence one another, and checks the state only
// after the last read has been drained.
void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameDecoder d(kMax, c.crc);
        // Must come before the first read, because entering protocol mode drops whatever is
        // buffered.
        if (c.start_in_protocol_mode) d.enter_protocol_mode();
        EXPECT_EQ(drive(d, c.reads), c.events);
        EXPECT_EQ(d.protocol_mode(), c.protocol_after);
        EXPECT_EQ(d.buffered(), c.buffered_after);
        EXPECT_EQ(d.expected_length().value_or(kNoLength), c.expected_after);
        // An awaited payload length belongs to normal mode only; holding one in protocol mode
        // would mean a half-read frame survived the switch.
        EXPECT_FALSE(d.protocol_mode() && d.expected_length());
    }
}

const Bytes kConfirm = proto("RESET_CONFIRM");
const std::uint32_t kLengthCrc5 = crc32(le32(5).data(), 4);

// Complete and partial frames in normal mode. Cutting "hello" after 10 bytes leaves the 8-byte
// header consumed, 2 payload bytes held and length 5 awaited; cutting it after 7 leaves all 7 held
// and no length known.
TEST(FrameDecoderTable, Frames) {
    const Bytes hello = frame("hello");
    Bytes damaged = frame("hello");
    // Index 9 is the second payload byte, after the 8-byte header. XOR with 'e' ^ 'a' turns the
    // 'e' there into 'a', so the payload reads "hallo" while the CRC behind it is still that of
    // "hello".
    damaged[9] ^= 'e' ^ 'a';
    // Received comes first and belongs to the text that was sent; calculated belongs to the text
    // as it arrived.
    const std::string damaged_crcs = std::to_string(crc32(bytes_of("hello").data(), 5)) + "/" +
                                     std::to_string(crc32(bytes_of("hallo").data(), 5));
    run({
        {"several frames in one read, in order",
         {concat({frame("a"), frame("bb"), frame("ccc")})},
         {"#0 frame a", "#0 frame bb", "#0 frame ccc"}},
        {"delivered once, by the read holding its last byte", one_byte_reads(hello), {"#16 frame hello"}},
        {"empty payload", {frame(""), frame("")}, {"#0 frame ", "#1 frame "}},
        {"without CRC",
         {concat({frame("x", false), frame("", false), frame("yz", false)})},
         {"#0 frame x", "#0 frame ", "#0 frame yz"},
         false,
         0,
         kNoLength,
         false},
        {"without CRC, a byte at a time",
         one_byte_reads(frame("ab", false)),
         {"#5 frame ab"},
         false,
         0,
         kNoLength,
         false},
        {"the header stays consumed while the payload is awaited", {bytewise(hello, 0, 10)}, {}, false, 2, 5},
        {"a partial header waits", {bytewise(hello, 0, 7)}, {}, false, 7},
        {"a damaged payload is reported and still delivered, and parsing goes on",
         {concat({damaged, frame("next")})},
         {"#0 damaged frame hallo " + damaged_crcs, "#0 frame next"}},
        {"a 5-byte payload that is not an error packet",
         {frame("\xEE\xEE\xEE\xEF\x01")},
         {"#0 frame \xEE\xEE\xEE\xEF\x01"}},
        {"a 6-byte payload that starts like one",
         {frame("\xEE\xEE\xEE\xEE\x01\x02")},
         {"#0 frame \xEE\xEE\xEE\xEE\x01\x02"}},
    });
}

// Failures that leave the decoder in protocol mode with nothing held, next to the largest inputs
// that still pass. In normal mode RESET_CONFIRM's four FF bytes are read as the length and its
// text length, 13, as that length's CRC; the CRC-32 of four FF bytes is 4294967295, hence the pair
// in that row.
TEST(FrameDecoderTable, DamageAndLimits) {
    Bytes bad_header = frame("abc");
    // Byte 4 is the lowest byte of the length's CRC, so flipping its lowest bit makes the received
    // value good ^ 1 while the length itself stays 3.
    bad_header[4] ^= 0x01;
    const std::uint32_t good = crc32(le32(3).data(), 4);
    // The first frame takes 8 + 60 + 4 = 72 bytes. A first read of 64 just fits; its header is
    // then consumed, leaving 56, and the last 8 bring the total back to 64. With 18 bytes read
    // first, 10 remain after the header, and 55 more make 65, one too many. The second frame
    // supplies the byte past the end of the first.
    const Bytes f60 = concat({frame(std::string(60, 'p')), frame("next")});
    const std::string p60(60, 'p');
    run({
        {"a damaged length header drops everything after it",
         {concat({bad_header, frame("lost")})},
         {"#0 length CRC failed " + std::to_string(good ^ 1) + "/" + std::to_string(good)},
         true},
        {"RESET_CONFIRM read as a header in normal mode",
         {kConfirm},
         {"#0 length CRC failed 13/4294967295"},
         true},
        {"a length above the limit", {header(65)}, {"#0 invalid length 65"}, true},
        {"the largest length is refused before anything is held",
         {header(0xFFFFFFFFu)},
         {"#0 invalid length 4294967295"},
         true},
        {"a frame filling the limit exactly, over two reads",
         {bytewise(f60, 0, 64), bytewise(f60, 64, 72)},
         {"#1 frame " + p60}},
        {"one byte over the limit in one read", {bytewise(f60, 0, 65)}, {"#0 buffer overflow 65"}, true},
        {"the payload of a consumed header counts",
         {bytewise(f60, 0, 18), bytewise(f60, 18, 73)},
         {"#1 buffer overflow 65"},
         true},
        {"the limit is tested before parsing, over the whole read",
         {concat({frame(std::string(20, 'a')), frame(std::string(20, 'b')), frame(std::string(20, 'c'))})},
         {"#0 buffer overflow 96"},
         true},
    });
}

// An error packet is an ordinary frame whose 5-byte payload is four EE bytes and a code. It is
// recognised only in normal mode, and unlike a damaged header it leaves the decoder in that mode,
// although the bytes behind it in the buffer are dropped.
TEST(FrameDecoderTable, ErrorPackets) {
    auto bad_crc = [](Bytes packet) {
        packet.back() ^= 0xFF;  // an error packet's own CRC is never checked
        return packet;
    };
    // Two rows damage the packet's last byte and still expect a plain error packet event. Code 255
    // arrives with read 16 because the packet is 8 + 5 + 4 = 17 bytes long.
    run({
        {"defined code, bytes after it discarded",
         {concat({frame("before"), bad_crc(error_packet(1)), frame("lost")})},
         {"#0 frame before", "#0 error packet 1"}},
        {"code 0", {bad_crc(error_packet(0))}, {"#0 error packet 0"}},
        {"code 255, split over reads", one_byte_reads(error_packet(255)), {"#16 error packet 255"}},
        {"without CRC",
         {concat({error_packet(2, false), frame("lost", false)})},
         {"#0 error packet 2"},
         false,
         0,
         kNoLength,
         false},
        {"in protocol mode it is dropped like any non-protocol data",
         {error_packet(3)},
         {"#0 non-protocol data dropped"},
         true,
         0,
         kNoLength,
         true,
         true},
    });
}

// In protocol mode eight bytes are needed to tell a protocol message from anything else, so seven
// are held and the eighth decides. Only RESET_CONFIRM, with white space around it allowed, returns
// the decoder to normal mode; ignored messages and dropped data leave it where it is.
TEST(FrameDecoderTable, ProtocolMode) {
    const Bytes junk7 = {1, 2, 3, 4, 5, 6, 7};
    // Takes the row by value and sets its last field, so rows need not spell out the fields in
    // between.
    auto in_protocol_mode = [](Case c) {
        c.start_in_protocol_mode = true;
        return c;
    };
    // The text limit is 50 bytes: 13 letters and 37 spaces pass, one more space does not. When
    // HELLO and RESET_CONFIRM share a read, the 21 bytes of the second stay buffered until another
    // read arrives, and that read's own bytes are then discarded with the confirmation. In the
    // last row 4 + 4 + 60 = 68 bytes exceed the limit of 64 before the message is complete.
    run({
        in_protocol_mode({"seven bytes are held", {junk7}, {}, true, 7}),
        in_protocol_mode(
            {"the eighth byte drops them all", {junk7, {8}}, {"#1 non-protocol data dropped"}, true}),
        in_protocol_mode({"a frame is dropped", {frame("x")}, {"#0 non-protocol data dropped"}, true}),
        in_protocol_mode({"RESET_CONFIRM", {kConfirm}, {"#0 reset confirmed"}}),
        in_protocol_mode(
            {"RESET_CONFIRM a byte at a time", one_byte_reads(kConfirm), {"#20 reset confirmed"}}),
        in_protocol_mode(
            {"surrounded by white space", {proto("\n  RESET_CONFIRM\t \r\n")}, {"#0 reset confirmed"}}),
        in_protocol_mode({"Unicode spaces around it",
                          {proto("\xE3\x80\x80RESET_CONFIRM\xC2\xA0\xE2\x80\x8A")},
                          {"#0 reset confirmed"}}),
        in_protocol_mode(
            {"exactly 50 bytes", {proto("RESET_CONFIRM" + std::string(37, ' '))}, {"#0 reset confirmed"}}),
        in_protocol_mode({"51 bytes are ignored",
                          {proto("RESET_CONFIRM" + std::string(38, ' '))},
                          {"#0 protocol message ignored"},
                          true}),
        in_protocol_mode({"invalid UTF-8 is ignored",
                          {proto("RESET_CONFIRM\xFF")},
                          {"#0 protocol message ignored"},
                          true}),
        in_protocol_mode({"other text is ignored", {proto("HELLO")}, {"#0 protocol message ignored"}, true}),
        in_protocol_mode({"bytes after RESET_CONFIRM are discarded",
                          {concat({kConfirm, frame("lost")})},
                          {"#0 reset confirmed"}}),
        in_protocol_mode(
            {"then frames parse again", {kConfirm, frame("kept")}, {"#0 reset confirmed", "#1 frame kept"}}),
        in_protocol_mode({"after an ignored message the rest waits for the next read",
                          {concat({proto("HELLO"), kConfirm})},
                          {"#0 protocol message ignored"},
                          true,
                          21}),
        in_protocol_mode({"and is handled on that read",
                          {concat({proto("HELLO"), kConfirm}), frame("lost")},
                          {"#0 protocol message ignored", "#1 reset confirmed"}}),
        in_protocol_mode({"a growing protocol message overflows",
                          {concat({le32(0xFFFFFFFFu), le32(1000), Bytes(60, 'x')})},
                          {"#0 buffer overflow 68"},
                          true}),
    });
}

// Only the stream's own reset and destroy change the mode from outside.
TEST(FrameDecoder, OutsideResetsDropWhatIsBuffered) {
    // Pointers to member functions let one body check all three calls, which differ only in the
    // mode they leave behind.
    struct Step {
        const char* name;
        void (FrameDecoder::*apply)();
        bool protocol_after;
    } steps[] = {{"enter protocol mode", &FrameDecoder::enter_protocol_mode, true},
                 {"leave protocol mode", &FrameDecoder::leave_protocol_mode, false},
                 {"discard in normal mode", &FrameDecoder::discard, false}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        FrameDecoder d(kMax);
        const Bytes f = frame("partial");
        // Twelve bytes are the 8-byte header and 4 of the 7 payload bytes, so there is both an
        // awaited length and held data to drop.
        d.feed(f.data(), 12);
        ASSERT_EQ(d.next().kind, Kind::need_more);
        // Confirms the header was consumed; without this the checks after the reset could pass
        // with nothing to clear.
        ASSERT_EQ(d.expected_length(), 7u);
        (d.*s.apply)();
        EXPECT_EQ(d.protocol_mode(), s.protocol_after);
        EXPECT_EQ(d.buffered(), 0u);
        EXPECT_FALSE(d.expected_length());
    }
}

// The decoder suggests how much to read next: at least 4096 bytes, at most 1 MiB, and in between
// exactly what the awaited frame still lacks. A header announcing 4996 bytes gives 5000, since the
// payload's 4-byte CRC is also to come.
TEST(FrameDecoder, ReadSizeAsksForTheRestOfALargeFrame) {
    struct Case {
        const char* name;
        Bytes fed;
        bool protocol_mode;
        std::size_t read_size;
    } cases[] = {
        {"between frames", {}, false, 4096},
        {"a small frame awaited", header(10), false, 4096},
        {"5000 bytes awaited", header(4996), false, 5000},
        {"a 50 MiB frame awaited", header(50u << 20), false, std::size_t(1) << 20},
        {"in protocol mode", {}, true, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The default limit is used because kMax would refuse these lengths, and the decoder would
        // then report an invalid length instead of waiting.
        FrameDecoder d(MessageStream::kDefaultMaxBufferSize);
        if (c.protocol_mode) d.enter_protocol_mode();
        d.feed(c.fed.data(), c.fed.size());
        EXPECT_EQ(d.next().kind, Kind::need_more);
        EXPECT_EQ(d.read_size(), c.read_size);
    }
}

// Reads landing in place: the large payload comes out whole whatever the read sizes, and the
// buffer holds about one frame, not a multiple of it.
TEST(FrameDecoder, LargeFramesAssembleInPlace) {
    std::string payload(3 << 20, '\0');
    // Mixing in i >> 12 makes neighbouring 4 KiB blocks differ, so a block copied to the
    // neighbouring place is noticed; i * 31 alone repeats every 256 bytes.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = char((i * 31) ^ (i >> 12));
    // The small frame in the middle checks that the decoder recovers from a large one, and the
    // second large frame that the buffer does not keep growing from one to the next.
    const Bytes wire = concat({frame(payload), frame("tail"), frame(payload)});
    for (std::size_t chunk : {std::size_t(4096), std::size_t(1) << 20, wire.size()}) {
        SCOPED_TRACE(chunk);
        FrameDecoder d(MessageStream::kDefaultMaxBufferSize);
        std::vector<std::string> got;
        std::size_t most_held = 0;
        for (std::size_t at = 0; at < wire.size();) {
            // Never reads more than the decoder asks for, so with the largest chunk the decoder's
            // own read size decides where reads end.
            const std::size_t n = std::min({d.read_size(), chunk, wire.size() - at});
            // prepare(n) gives room for n bytes inside the decoder and commit(n) makes them count.
            // Nothing is parsed until next() is called, so the two must come first and in this
            // order.
            std::memcpy(d.prepare(n), wire.data() + at, n);
            d.commit(n);
            at += n;
            for (auto e = d.next(); e.kind != Kind::need_more; e = d.next()) {
                ASSERT_EQ(e.kind, Kind::frame);
                ASSERT_FALSE(e.crc_failed);
                got.emplace_back(e.payload.begin(), e.payload.end());
            }
            // Measures the capacity, not the bytes held, so memory kept after growth counts too.
            most_held = std::max(most_held, d.capacity());
        }
        ASSERT_EQ(got.size(), 3u);
        // EXPECT_TRUE with == instead of EXPECT_EQ, which would print megabytes of payload on a
        // mismatch.
        EXPECT_TRUE(got[0] == payload);
        EXPECT_EQ(got[1], "tail");
        EXPECT_TRUE(got[2] == payload);
        EXPECT_LE(most_held, payload.size() + ReceiveBuffer::kMaxReadSize);
    }
}

// The test's consumer: a payload's first byte tells how long its front is (0: none); nothing
// while no byte is there, and nothing ever for a first byte of 255.
int split_calls = 0;
// The decoder calls this with the payload bytes present so far. An empty result means undecided,
// and it may be asked again when more have arrived; 0 is a decision that there is no front. The
// byte count is tested first because payload[0] must not be read when nothing is there.
std::optional<std::size_t> front_from_first_byte(const std::uint8_t* payload, std::size_t available,
                                                 std::size_t) {
    ++split_calls;
    if (available == 0 || payload[0] == 255) return std::nullopt;
    return payload[0];
}

// A large payload's front is set apart as soon as the bytes at hand tell its length, and the rest
// comes in a buffer of its own; the CRC covers the whole payload wherever the damage is and
// however the reads fall. Frames below the size asked nothing; a reset drops a front set apart.
TEST(FrameDecoder, SplitSetsTheFrontOfALargePayloadApart) {
    struct Case {
        const char* name;
        std::uint8_t front;      // the payload's first byte
        std::size_t first_read;  // bytes in the first read (the rest in reads of `chunk`)
        std::size_t chunk;
        std::size_t damage_at = 0;  // a payload byte to flip (0: none)
        std::size_t head = 0;       // bytes set apart
    } cases[] = {
        {"front in the first read", 10, 4096, 4096, 0, 10},
        {"header alone, then byte by byte", 10, 8, 1, 0, 10},
        {"a first read well into the payload", 200, 30000, 1 << 20, 0, 200},
        {"no front", 0, 4096, 4096, 0, 0},
        {"undecided through the window", 255, 4096, 4096, 0, 0},
        {"damage in the front", 10, 4096, 4096, 5, 10},
        {"damage in the bulk", 10, 4096, 4096, 90000, 10},
    };
    // The payload is 102400 bytes. Whether the front is known in the first read, only later or not
    // at all, head followed by payload must give back the bytes as they were on the wire.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes payload(100 * 1024);
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = std::uint8_t(i * 7 + (i >> 9));
        // Set after the fill, since this byte is what the callback reads as the front's length.
        payload[0] = c.front;
        Bytes wire = concat({FrameEncoder::frame(payload), frame("small")});
        // The 8 skips the header, so the damage hits the payload and the length CRC stays valid.
        // No row damages byte 0, which is why 0 can mean no damage.
        if (c.damage_at) wire[8 + c.damage_at] ^= 0x40;
        FrameDecoder d(MessageStream::kDefaultMaxBufferSize);
        // Must be set before the large frame is fed, or its payload would come out in one piece.
        d.split_payload = front_from_first_byte;
        std::vector<FrameDecoder::Event> got;
        for (std::size_t at = 0; at < wire.size();) {
            // The first read ignores the decoder's suggested size, so a row can stop right after
            // the header (8) or reach far into the payload (30000). Later reads respect it.
            const std::size_t n =
                std::min({at == 0 ? c.first_read : std::min(c.chunk, d.read_size()), wire.size() - at});
            std::memcpy(d.prepare(n), wire.data() + at, n);
            d.commit(n);
            at += n;
            for (auto e = d.next(); e.kind != Kind::need_more; e = d.next()) got.push_back(std::move(e));
        }
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].head.size(), c.head);
        // The comparison is with the wire, not with the payload as built, so it also holds for the
        // damaged rows.
        EXPECT_TRUE(concat({got[0].head, got[0].payload}) == bytewise(wire, 8, 8 + payload.size()));
        EXPECT_EQ(got[0].crc_failed, c.damage_at != 0);
        // The received CRC is the one sent, that of the undamaged payload; the calculated one must
        // cover front and rest together as they arrived. The two are equal only in rows without
        // damage.
        EXPECT_EQ(got[0].received, crc32(payload.data(), payload.size()));
        EXPECT_EQ(got[0].calculated, crc32(wire.data() + 8, payload.size()));
        EXPECT_TRUE(got[1].head.empty());
        EXPECT_EQ(std::string(got[1].payload.begin(), got[1].payload.end()), "small");
    }

    // Cleared here because the table above has already used the counter, and the next check needs
    // it to stay at zero.
    split_calls = 0;
    FrameDecoder d(MessageStream::kDefaultMaxBufferSize);
    d.split_payload = front_from_first_byte;
    // One byte short of the size at which the decoder starts to ask. Its first byte, 9, would give
    // a front if it were asked.
    const Bytes below = FrameEncoder::frame(Bytes(FrameDecoder::kSplitFrom - 1, 9));
    d.feed(below.data(), below.size());
    const auto whole = d.next();
    EXPECT_EQ(whole.payload.size(), FrameDecoder::kSplitFrom - 1);
    EXPECT_EQ(split_calls, 0);

    Bytes large(FrameDecoder::kSplitFrom, 1);
    large[0] = 10;
    const Bytes wire = FrameEncoder::frame(large);
    // Of these 100 bytes 8 are the header and 10 become the front, so 82 remain in the buffer.
    d.feed(wire.data(), 100);
    EXPECT_EQ(d.next().kind, Kind::need_more);
    EXPECT_EQ(d.buffered(), 100u - 8 - 10);  // the front is set apart
    // Drops the front set apart along with the buffered bytes. If it stayed behind, it would come
    // out attached to the next frame delivered.
    d.enter_protocol_mode();
    const Bytes after = concat({kConfirm});
    d.feed(after.data(), after.size());
    EXPECT_EQ(d.next().kind, Kind::reset_confirmed);
    const Bytes small = frame("x");
    d.feed(small.data(), small.size());
    const auto e = d.next();
    EXPECT_EQ(e.kind, Kind::frame);
    // Shows that the 10 bytes set apart before the reset did not survive into this frame.
    EXPECT_TRUE(e.head.empty());
    EXPECT_EQ(std::string(e.payload.begin(), e.payload.end()), "x");
}

// The front of a split payload still counts towards the buffer limit: at, and one over, the
// limit of payload plus CRC, with a consumer that sets a front apart and one that does not.
TEST(FrameDecoder, TheLimitCountsAFrontSetApart) {
    constexpr std::size_t kLimit = 128 * 1024;
    for (const std::uint8_t front : {std::uint8_t(0), std::uint8_t(40)}) {
        // Just under, at and just over the limit. The 8 header bytes are not part of these sizes,
        // because the header is consumed before the second read.
        for (const std::size_t wire_size : {kLimit - 1, kLimit, kLimit + 1}) {
            SCOPED_TRACE("front " + std::to_string(front) + ", payload and CRC " + std::to_string(wire_size));
            // Leaves room for the 4-byte CRC. Even in the largest case the payload alone is 131069
            // bytes, below the limit of 131072, so the length is accepted and the failure comes
            // from the bytes held.
            Bytes payload(wire_size - 4, 3);
            payload[0] = front;
            const Bytes wire = FrameEncoder::frame(payload);
            FrameDecoder d(kLimit);
            d.split_payload = front_from_first_byte;
            std::vector<std::string> got;
            for (std::size_t at = 0, read = 0; at < wire.size(); ++read) {
                // In the largest case the first read leaves 4096 - 8 = 4088 payload bytes, whether
                // or not 40 of them are set apart, and the second brings the other 126985:
                // together 131073, one over. If the front were not counted, the total would be
                // 131033 and the frame would pass.
                const std::size_t n = std::min(at == 0 ? std::size_t(4096) : d.read_size(), wire.size() - at);
                std::memcpy(d.prepare(n), wire.data() + at, n);
                d.commit(n);
                at += n;
                for (auto e = d.next(); e.kind != Kind::need_more; e = d.next()) {
                    if (e.kind == Kind::frame) {
                        EXPECT_EQ(e.head.size(), std::size_t(front));
                    }
                    // Good frames are recorded without their payload, which would make a failure
                    // message of over 100 KB.
                    got.push_back(e.kind == Kind::frame ? "frame" : describe(read, e));
                }
            }
            // The first read takes the header; the second, the rest (the limit is under a read's most).
            static_assert(kLimit < ReceiveBuffer::kMaxReadSize);
            const std::vector<std::string> expected = {wire_size > kLimit
                                                           ? "#1 buffer overflow " + std::to_string(wire_size)
                                                           : std::string("frame")};
            EXPECT_EQ(got, expected);
        }
    }
}

}  // namespace
}  // namespace ns
