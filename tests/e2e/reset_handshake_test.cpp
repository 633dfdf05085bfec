// Damaged input and the reset handshake, in both directions, over the real link.
#include "e2e_fixture.hpp"

namespace e2e {
namespace {

TEST_F(ServiceTest, DamagedLengthHeaderPutsServiceInProtocolModeUntilHostConfirms) {
    connect();
    host->pause_delivery();  // we answer the service's error packet only when we choose to
    // wire() holds every byte received since the connection began, so the mark separates what this
    // test causes from the traffic before it.
    const std::size_t mark = host->wire().size();
    // A header is the length in four little-endian bytes followed by the CRC of those bytes.
    // Storing 0 in place of the CRC damages it, and the service's message then names 0 as expected
    // and the computed value as got.
    Bytes header = le(10);
    const std::uint32_t crc = zcrc(header);
    put_le(header, 0);
    host->send_raw(header);

    EXPECT_TRUE(service->wait_line_equal(
        Stream::out, "[MessageStream] Length header CRC check failed: expected 0, got " + std::to_string(crc),
        kWait));
    // An error packet is 17 bytes long; code 1 reports the failed check of the length header.
    ASSERT_TRUE(host->wait_wire([&](const Bytes& w) { return w.size() >= mark + 17; }, kWait));
    EXPECT_EQ(slice(host->wire(), mark, 17), error_packet_bytes(1));
    EXPECT_TRUE(service->wait_line_equal(Stream::out, "[MessageStream] Stream state reset complete", kWait));

    // Waiting in protocol mode, the service drops a request.
    const auto dropped = host->request("whileWaiting");
    // Seeing this line before delivery resumes proves that the request arrived while the service
    // was still waiting. Resuming earlier would let the confirmation overtake it.
    EXPECT_TRUE(service->wait_line_equal(
        Stream::out, "[MessageStream] Dropping non-protocol data in protocol mode", kWait));

    host->resume_delivery();  // our frame stream now sees the error packet and confirms
    EXPECT_TRUE(service->wait_line_equal(Stream::out, "Received reset confirmation", kWait));
    // Our own stream has to be back in normal mode as well before a request makes sense.
    EXPECT_TRUE(eventually([&] { return !host->protocol_mode(); }));
    const auto after = host->request("afterReset");
    EXPECT_EQ(error_of(after), "Method not found: afterReset");
    // Checked after a later request has been answered, so a belated reply to the dropped one would
    // have had time to show up.
    EXPECT_TRUE(host->replies_to(dropped).empty());
}

TEST_F(ServiceTest, ErrorPacketFromHostIsAnsweredWithExactResetConfirm) {
    struct Case {
        std::uint8_t code;
        bool damaged_crc;
        const char* name;
    };
    // The codes 0 and 77 both read as UNKNOWN_ERROR. In the last case the packet's own CRC is
    // wrong, and it is still reported and confirmed like an intact one.
    const Case cases[] = {
        {1, false, "LENGTH_CRC_FAILED"}, {2, false, "MESSAGE_CRC_FAILED"}, {3, false, "BUFFER_OVERFLOW"},
        {0, false, "UNKNOWN_ERROR"},     {77, false, "UNKNOWN_ERROR"},     {2, true, "MESSAGE_CRC_FAILED"},
    };
    connect();
    // Two names occur twice and the service's output accumulates, so each case waits for one line
    // more than before: code 77 needs the second UNKNOWN_ERROR line, since code 0 already produced
    // the first.
    std::map<std::string, std::size_t> seen;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + (c.damaged_crc ? " with a damaged CRC" : ""));
        const std::string line = std::string("Received error packet: ") + c.name;
        const std::size_t mark = host->wire().size();
        host->send_error_packet(c.code, c.damaged_crc);
        ASSERT_TRUE(eventually([&] { return count_lines(line) == seen[line] + 1; })) << line;
        ++seen[line];
        // A reset confirmation is 21 bytes long, four more than an error packet.
        ASSERT_TRUE(host->wait_wire([&](const Bytes& w) { return w.size() >= mark + 21; }, kWait));
        EXPECT_EQ(slice(host->wire(), mark, 21), reset_confirm_bytes());
        ASSERT_TRUE(eventually([&] { return !host->protocol_mode(); }))
            << "our stream read it as RESET_CONFIRM";

        // Nothing else was written: the next reply follows at once.
        const auto id = host->request("afterPacket");
        EXPECT_EQ(error_of(id), "Method not found: afterPacket");
        // The upper bound is far beyond what can have arrived, so the slice takes everything after
        // the confirmation. One stray byte between the two would fail the comparison.
        EXPECT_EQ(slice(host->wire(), mark + 21, 1 << 20),
                  error_reply_frame(id, "Method not found: afterPacket"));
    }
}

TEST_F(ServiceTest, PayloadCrcFailureIsReportedAndTheRequestStillAnswered) {
    connect();
    // Holds back our automatic confirmation, so that the service's error packet and its reply can
    // be examined before our side reacts.
    host->pause_delivery();
    const auto id = uuid4();
    const Bytes payload = request_payload(id, "damagedButDelivered", Json::array());
    Bytes frame = zframe(payload);
    // Only the stored CRC is damaged; the payload stays whole, which is why the request can still
    // be answered. The CRC is little-endian, so its last byte is the highest: 0x12345678 is stored
    // as 78 56 34 12 and now reads as 0xED345678. Hence the XOR with 0xFF000000 in the expected
    // line.
    frame.back() ^= 0xFF;
    const std::uint32_t good = zcrc(payload);
    const std::size_t mark = host->wire().size();
    host->send_raw(frame);

    EXPECT_TRUE(service->wait_line_equal(Stream::out,
                                         "[MessageStream] Message CRC check failed: expected " +
                                             std::to_string(good ^ 0xFF000000u) + ", got " +
                                             std::to_string(good),
                                         kWait));
    // The error packet first, then the reply to the delivered request.
    const Bytes reply = error_reply_frame(id, "Method not found: damagedButDelivered");
    // Waiting for the reply, which comes second, ensures that the error packet before it is
    // complete too.
    ASSERT_TRUE(host->wait_wire([&](const Bytes& w) { return contains(w, reply, mark); }, kWait));
    EXPECT_EQ(slice(host->wire(), mark, 17), error_packet_bytes(2));

    // Our confirmation reaches the service in normal mode, where it reads as a bad length header;
    // the exchange then completes from the other side.
    host->resume_delivery();
    // The service takes the first four bytes of the confirmation as a length and the next four as
    // its CRC. It finds 13 in the CRC's place, while 4294967295 is the CRC-32 of four 0xFF bytes.
    EXPECT_TRUE(service->wait_line_equal(
        Stream::out, "[MessageStream] Length header CRC check failed: expected 13, got 4294967295", kWait));
    EXPECT_TRUE(service->wait_line_equal(Stream::out, "Received reset confirmation", kWait));
    EXPECT_TRUE(eventually([&] { return !host->protocol_mode(); }));
    const auto after = host->request("afterCrc");
    EXPECT_EQ(error_of(after), "Method not found: afterCrc");
}

TEST_F(ServiceTest, OversizedLengthHeaderIsAnnouncedAsBufferOverflowBeforeTheReset) {
    connect();
    // The first value is one more than 50 MiB (52428800), the second the largest that four bytes
    // can hold.
    for (const std::uint32_t length : {52428801u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(length);
        const std::string line = "[MessageStream] Invalid length header: " + std::to_string(length);
        // The second round runs on the same service, whose output already has a confirmation from
        // the first, so only the increase counts.
        const std::size_t confirmations = count_lines("Received reset confirmation");
        const std::size_t mark = host->wire().size();
        Bytes header = le(length);
        // The CRC matches the length, so the header passes that check and is refused for its size
        // alone.
        put_le(header, zcrc(header));
        host->send_raw(header);

        EXPECT_TRUE(service->wait_line_equal(Stream::out, line, kWait));
        ASSERT_TRUE(host->wait_wire([&](const Bytes& w) { return w.size() >= mark + 17; }, kWait));
        EXPECT_EQ(slice(host->wire(), mark, 17), error_packet_bytes(3));
        // Our stream answers the packet, so the service leaves protocol mode.
        EXPECT_TRUE(
            eventually([&] { return count_lines("Received reset confirmation") == confirmations + 1; }));
        const auto after = host->request("afterOversize");
        EXPECT_EQ(error_of(after), "Method not found: afterOversize");
    }
}

// The receive limit counts every byte of a frame that has arrived and not been handed on, whatever
// the payload holds: a large binary message's front is set apart as it arrives, and must still
// count. Each kind of message at one byte under, at and one byte over the limit (its payload and
// CRC), written whole or in pieces of varying sizes.
TEST_F(ServiceTest, TheReceiveLimitHoldsForEveryKindOfMessage) {
    connect();
    // 50 MiB. All 18 cases below share one connection, so each must leave the link usable for the
    // next.
    constexpr std::size_t kLimit = 52428800;
    enum class Kind { json_request, binary_request, binary_event };
    const std::pair<Kind, const char*> kinds[] = {{Kind::json_request, "JSON request"},
                                                  {Kind::binary_request, "binary request"},
                                                  {Kind::binary_event, "binary event"}};
    // An event gets no reply. This warning is the only sign that a binary event was handed on, and
    // the filler bytes are chosen so as not to be audio.
    const std::string not_audio = "警告: 接收到的数据不是有效的音频数据";
    for (const auto& [kind, kind_name] : kinds) {
        for (const std::size_t wire_size : {kLimit - 1, kLimit, kLimit + 1}) {  // payload + CRC
            for (const bool in_pieces : {false, true}) {
                SCOPED_TRACE(std::string(kind_name) + ", " + std::to_string(wire_size) +
                             (in_pieces ? " in pieces" : " in one write"));
                // The limit covers payload and CRC but not the length header. One byte over means
                // a payload of 52428797 plus 4, which gives the 52428801 named in the service's
                // message.
                const std::size_t payload_size = wire_size - 4;
                const UuidBytes id = uuid4();
                Bytes payload;
                if (kind == Kind::json_request) {
                    // Measures the message with an empty string first, then pads it to the wanted
                    // size. The letter 'a' needs no escaping in JSON, so each one adds exactly one
                    // byte.
                    const std::size_t base = request_payload(id, "bigRequest", Json::array({""})).size();
                    payload = request_payload(id, "bigRequest",
                                              Json::array({std::string(payload_size - base, 'a')}));
                } else if (kind == Kind::binary_request) {
                    const std::size_t base =
                        binary_request_payload(id, "bigRequest", Json::array(), Bytes()).size();
                    payload = binary_request_payload(id, "bigRequest", Json::array(),
                                                     Bytes(payload_size - base, 0x5A));
                } else {
                    // An event payload is built by hand: type, content type, ID, then filler up to
                    // the full size.
                    payload = {RpcTypes::EVENT, RpcContentTypes::BINARY};
                    payload.insert(payload.end(), id.begin(), id.end());
                    payload.resize(payload_size, 0x5A);
                }
                // The cases differ by a single byte, so an error in the padding would quietly test
                // the wrong side of the limit.
                ASSERT_EQ(payload.size(), payload_size);
                const Bytes frame = zframe(payload);
                // The three counts are taken before sending, because lines from earlier cases
                // remain in the output.
                const std::size_t warnings = count_lines(not_audio);
                const std::size_t overflows =
                    count_lines("Buffer size: 52428801 exceeds maximum allowed limit");
                const std::size_t confirmations = count_lines("Received reset confirmation");
                const std::size_t mark = host->wire().size();
                if (in_pieces) {
                    // Across the length header, across the front's window, then large and odd pieces.
                    const std::size_t sizes[] = {3, 6, 70001, 4096, (1u << 20) + 17};
                    std::size_t at = 0;
                    // The first cut falls inside the four length bytes and the second at byte 9,
                    // one past the 8-byte header. From the fifth piece on the last size, 1048593,
                    // repeats, and the final piece takes what is left.
                    for (std::size_t i = 0; at < frame.size(); ++i) {
                        const std::size_t n = std::min(sizes[std::min<std::size_t>(i, 4)], frame.size() - at);
                        host->send_raw(slice(frame, at, n));
                        at += n;
                    }
                } else {
                    host->send_raw(frame);
                }
                if (wire_size > kLimit) {
                    EXPECT_TRUE(eventually([&] {
                        return count_lines("Buffer size: 52428801 exceeds maximum allowed limit") ==
                               overflows + 1;
                    }));
                    ASSERT_TRUE(
                        host->wait_wire([&](const Bytes& w) { return w.size() >= mark + 17; }, kWait));
                    // An overflow found while receiving is reported with code 3, just like a
                    // length header that is too large.
                    EXPECT_EQ(slice(host->wire(), mark, 17), error_packet_bytes(3));
                    EXPECT_TRUE(eventually(
                        [&] { return count_lines("Received reset confirmation") == confirmations + 1; }));
                    // Nothing of the refused message was acted on; the link goes on.
                    const auto after = host->request("afterLimit");
                    EXPECT_EQ(error_of(after), "Method not found: afterLimit");
                    EXPECT_TRUE(host->replies_to(id).empty());
                    // For an event there is no reply to look for, so the unchanged warning count
                    // shows that the refused one wasn't handed on.
                    EXPECT_EQ(count_lines(not_audio), warnings);
                } else if (kind == Kind::binary_event) {
                    EXPECT_TRUE(eventually([&] { return count_lines(not_audio) == warnings + 1; }));
                } else {
                    EXPECT_EQ(error_of(id), "Method not found: bigRequest");
                }
                // Checked for accepted messages too: at the limit and one byte under it, no
                // overflow line may appear.
                EXPECT_EQ(count_lines("Buffer size: 52428801 exceeds maximum allowed limit"),
                          overflows + (wire_size > kLimit ? 1 : 0));
                // Later cases use the same link, so a failure here would carry over to them and
                // blur the cause.
                if (HasFailure()) return;
            }
        }
    }
}

}  // namespace
}  // namespace e2e
