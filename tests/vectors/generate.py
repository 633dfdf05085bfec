#!/usr/bin/env python3
"""Writes the wire cases of this folder (decoder.json, encoder.json, rpc.json); see README.md.

The bytes are built here with zlib's CRC-32, apart from every end that reads them. Edit the
cases here, run this script, and commit both. `generate.py --check` fails when a file differs
from what the script writes.
"""
import json
import struct
import sys
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
DEFAULT_LIMIT = 52428800
SMALL_LIMIT = 64
# Payloads longer than this are shown by size and CRC in events, not byte by byte.
SHOWN_WHOLE = 1024


def le32(v):
    return struct.pack("<I", v)


def be32(v):
    return struct.pack(">I", v)


def crc(b):
    return zlib.crc32(b) & 0xFFFFFFFF


def header(length):
    return le32(length) + le32(crc(le32(length)))


def frame(payload, with_crc=True):
    if isinstance(payload, str):
        payload = payload.encode()
    if not with_crc:
        return le32(len(payload)) + payload
    return header(len(payload)) + payload + le32(crc(payload))


def error_packet(code, with_crc=True):
    return frame(b"\xee\xee\xee\xee" + bytes([code]), with_crc)


def proto(text):
    body = text.encode() if isinstance(text, str) else text
    return le32(0xFFFFFFFF) + le32(len(body)) + body


CONFIRM = proto("RESET_CONFIRM")


def flip(b, at, mask=0x01):
    b = bytearray(b)
    b[at] ^= mask
    return bytes(b)


def hexs(b):
    return b.hex()


def shown(b):
    if len(b) > SHOWN_WHOLE:
        return f"size={len(b)} crc32={crc(b):08x}"
    return hexs(b) if b else "-"


# Events, as every end names them.
def ev_frame(p):
    return "frame " + shown(p.encode() if isinstance(p, str) else p)


def ev_damaged(p, received, calculated):
    return f"damaged_frame {shown(p.encode() if isinstance(p, str) else p)} {received} {calculated}"


def ev_error(code):
    return f"error_packet {code}"


def ev_length_crc(received, calculated):
    return f"length_crc_failed {received} {calculated}"


RESET_CONFIRMED = "reset_confirmed"
PROTOCOL_IGNORED = "protocol_ignored"
NON_PROTOCOL_DROPPED = "non_protocol_dropped"


def ev_overflow(size):
    return f"buffer_overflow {size}"


def ev_invalid(n):
    return f"invalid_length {n}"


# Why the host ends differ, where they do on purpose.
WHY_PARSE_ON = (
    "the host parses what follows an error packet, a RESET_CONFIRM or an ignored protocol message in the same "
    "read: the service wrote it after its reset, so what is lost does not depend on how the bytes were split "
    "into reads"
)
WHY_CONFIRM_DUE = (
    "after its own MESSAGE_CRC_FAILED packet (its answer to a damaged frame) the host stays in normal mode, as "
    "the service's stream does, and must still take the service's answer RESET_CONFIRM as a protocol message, "
    "not as a frame header: until it comes, FF FF FF FF between frames with a text of up to 50 bytes is read as "
    "a protocol message"
)
WHY_PACKET_WHILE_WAITING = (
    "while it waits for RESET_CONFIRM the host answers an error packet from the service (both ends found "
    "damage at once), where two waiting ends would otherwise wait for ever"
)
WHY_NO_BUFFER_LIMIT = (
    "the host tests no limit over all unconsumed bytes: its socket hands over chunks of whatever size were "
    "read (64 KiB and more), not reads sized to the frame, so such a test would refuse the service's largest "
    "replies whenever the next frame's start shared their last chunk; what it holds is bounded by the length "
    "limit on a frame and by the 4096-byte bound on a protocol message"
)
WHY_PROTOCOL_BOUND = (
    "a protocol message longer than 4096 bytes is not one (none that counts is longer than 50 bytes): the "
    "host drops the bytes at once instead of holding them, having no limit over all unconsumed bytes to end "
    "the wait"
)
WHY_CRC_ALWAYS = "the host always frames with CRC, the service's default"


def node(why, **expect):
    return {"node_host": dict(expect, why=why)}


def hosts(why, cpp=None, **expect):
    """The same difference at both host ends; `cpp` replaces fields for the C++ host."""
    return {"node_host": dict(expect, why=why), "cpp_host": dict(expect, **(cpp or {}), why=why)}


def node_skip(why):
    return {"node_host": {"skip": why}}


def step(read, *events):
    return {"read": read, "events": list(events)}


def case(name, steps, mode_after="normal", buffered_after=0, *, crc=True, limit=None, protocol=False,
         bytewise=False, ends=None, note=None):
    c = {"name": name}
    if note:
        c["note"] = note
    if not crc:
        c["crc"] = False
    if limit is not None:
        c["max_buffer_size"] = limit
    if protocol:
        c["mode"] = "protocol"
    c["steps"] = [dict(s, read=read_form(s["read"])) for s in steps]
    c["mode_after"] = mode_after
    c["buffered_after"] = buffered_after
    if bytewise:
        c["bytewise"] = True
    if ends:
        c["ends"] = ends
    return c


def read_form(r):
    if isinstance(r, (bytes, bytearray)):
        return hexs(r)
    return r  # already a list of parts


def repeat(byte, count):
    return {"repeat": f"{byte:02x}", "count": count}


# ---- decoder ----------------------------------------------------------------------------------

def decoder_cases():
    out = []
    hello = frame("hello")

    # Frames whole and split.
    out.append(case("three frames in one read, in order", [
        step(frame("a") + frame("bb") + frame(""), ev_frame("a"), ev_frame("bb"), ev_frame(""))], bytewise=True))
    split = [hello[0:2], hello[2:4], hello[4:6], hello[6:8], hello[8:10], hello[10:13], hello[13:15], hello[15:17]]
    out.append(case("one frame split inside the length, between length and its CRC, inside the CRC, after the "
                    "header, inside the payload, between payload and CRC, inside the payload CRC",
                    [step(split[0]), step(split[1]), step(split[2]), step(split[3]), step(split[4]),
                     step(split[5]), step(split[6]), step(split[7], ev_frame("hello"))]))
    out.append(case("the header stays consumed while the payload is awaited", [step(hello[:10])], "normal", 2))
    out.append(case("a partial header is held", [step(hello[:7])], "normal", 7))
    out.append(case("a frame and the start of the next, then the rest", [
        step(hello + frame("next")[:3], ev_frame("hello")), step(frame("next")[3:], ev_frame("next"))]))
    out.append(case("empty payloads", [step(frame(""), ev_frame("")), step(frame("") + frame(""), ev_frame(""),
                                                                              ev_frame(""))], bytewise=True))
    out.append(case("five bytes that are not an error packet", [
        step(frame("abcde") + frame(b"\xee\xee\xee\xef\x01") + frame(b"\xee\xee\xee\xee\x01\x02"),
             ev_frame("abcde"), ev_frame(b"\xee\xee\xee\xef\x01"), ev_frame(b"\xee\xee\xee\xee\x01\x02"))],
        bytewise=True))
    big = bytes((i * 7) & 0xFF for i in range(3000))
    out.append(case("a payload shown by size and CRC", [step(frame(big), ev_frame(big))], bytewise=True))
    out.append(case("without CRC", [step(frame("x", False) + frame("", False) + frame("yz", False), ev_frame("x"),
                                         ev_frame(""), ev_frame("yz"))],
                    crc=False, bytewise=True, ends=node_skip(WHY_CRC_ALWAYS)))
    out.append(case("without CRC, a partial header is held", [step(frame("ab", False)[:3])], "normal", 3, crc=False,
                    ends=node_skip(WHY_CRC_ALWAYS)))

    # Damage.
    damaged = flip(hello, 9, ord("e") ^ ord("a"))
    out.append(case("a damaged payload is reported, delivered, and parsing goes on", [
        step(damaged + frame("next"), ev_damaged("hallo", crc(b"hello"), crc(b"hallo")), ev_frame("next"))],
        bytewise=True))
    out.append(case("a damaged payload CRC", [step(flip(hello, 16, 0x80), ev_damaged("hello", crc(b"hello") ^ 0x80000000,
                                                                                       crc(b"hello")))]))
    out.append(case("an empty payload with a damaged CRC", [step(header(0) + le32(1), ev_damaged("", 1, 0))]))
    out.append(case("a damaged length CRC drops the rest and waits for RESET_CONFIRM", [
        step(flip(hello, 4) + frame("next"), ev_length_crc(crc(le32(5)) ^ 1, crc(le32(5))))], "protocol"))
    out.append(case("a damaged length", [step(flip(hello, 0, 0x04) + frame("next"), ev_length_crc(crc(le32(5)), crc(le32(1))))],
                    "protocol"))
    out.append(case("a damaged length CRC found by the read that completes the header", [
        step(flip(hello, 4)[:5]), step(flip(hello, 4)[5:], ev_length_crc(crc(le32(5)) ^ 1, crc(le32(5))))], "protocol"))
    out.append(case("a length of FFFFFFFF has a matching CRC and is above the limit",
                    [step(le32(0xFFFFFFFF) + le32(0xFFFFFFFF), ev_invalid(4294967295))], "protocol"))
    out.append(case("a length far above the limit", [step(header(0xFFFFFFFE) + b"abc", ev_invalid(4294967294))], "protocol"))
    out.append(case("without CRC a damaged length goes unseen", [step(le32(0x0100) + b"abcd")], "normal", 4,
                    crc=False, ends=node_skip(WHY_CRC_ALWAYS),
                    note="the length 256 is taken; 4 payload bytes are held until the rest arrives"))

    # Error packets.
    for code in (0, 1, 2, 3, 4, 255):
        out.append(case(f"an error packet with code {code}", [step(error_packet(code), ev_error(code))], bytewise=True))
    out.append(case("an error packet's own payload CRC is not checked", [step(flip(error_packet(2), 16, 0xFF), ev_error(2))]))
    out.append(case("what follows an error packet in its read is discarded", [
        step(error_packet(1) + frame("after"), ev_error(1))],
        ends=node(WHY_PARSE_ON, events=[[ev_error(1), ev_frame("after")]])))
    out.append(case("what follows an error packet in a later read is parsed", [
        step(error_packet(3), ev_error(3)), step(frame("after"), ev_frame("after"))]))
    out.append(case("an error packet without CRC", [step(error_packet(2, False) + frame("x", False), ev_error(2))],
                    crc=False, ends=node_skip(WHY_CRC_ALWAYS)))
    out.append(case("an error packet with a damaged length CRC is a damaged header", [
        step(flip(error_packet(2), 5), ev_length_crc(crc(le32(5)) ^ 0x100, crc(le32(5))))], "protocol"))
    out.append(case("an error packet while waiting for RESET_CONFIRM is dropped", [
        step(error_packet(1), NON_PROTOCOL_DROPPED)], "protocol", protocol=True,
        ends=hosts(WHY_PACKET_WHILE_WAITING, events=[[ev_error(1)]], mode_after="normal")))

    packet = error_packet(2)
    out.append(case("an error packet split while waiting for RESET_CONFIRM", [
        step(packet[:8], NON_PROTOCOL_DROPPED), step(packet[8:], NON_PROTOCOL_DROPPED)], "protocol", protocol=True,
        ends=hosts(WHY_PACKET_WHILE_WAITING, events=[[], [ev_error(2)]], mode_after="normal")))
    out.append(case("a five-byte frame that is not an error packet, while waiting for RESET_CONFIRM", [
        step(hello, NON_PROTOCOL_DROPPED)], "protocol", protocol=True))
    out.append(case("the header of a five-byte frame, while waiting for RESET_CONFIRM", [
        step(hello[:8], NON_PROTOCOL_DROPPED), step(hello[8:], NON_PROTOCOL_DROPPED)], "protocol", protocol=True,
        ends=hosts(WHY_PACKET_WHILE_WAITING, events=[[], [NON_PROTOCOL_DROPPED]])))

    # RESET_CONFIRM and protocol mode.
    out.append(case("RESET_CONFIRM ends the wait", [step(CONFIRM, RESET_CONFIRMED)], protocol=True, bytewise=True))
    accepted = ["\nRESET_CONFIRM", "RESET_CONFIRM\r\n", "  RESET_CONFIRM  ", "\tRESET_CONFIRM\x0b\x0c",
                "\x1cRESET_CONFIRM\x1f", "\x85RESET_CONFIRM\xa0", "\u3000RESET_CONFIRM\u2028",
                "\u2000\u200aRESET_CONFIRM\u202f\u205f\u1680\u2029", " " * 37 + "RESET_CONFIRM",
                " " * 36 + "RESET_CONFIRM"]
    for text in accepted:
        out.append(case(f"RESET_CONFIRM with white space: {shown_text(text)} ({len(text.encode())} bytes)", [step(proto(text), RESET_CONFIRMED)],
                        protocol=True))
    ignored = ["\ufeffRESET_CONFIRM", "RESET_CONFIRM\u200b", "RESET_CONFIRM\x00", "reset_confirm",
               "RESET CONFIRM", "RESET_CONFIRMED", "HELLO", "", " " * 38 + "RESET_CONFIRM",
               "RESET_CONFIRM" + " " * 38]
    for text in ignored:
        out.append(case(f"another protocol message is ignored: {shown_text(text)} ({len(text.encode())} bytes)", [step(proto(text), PROTOCOL_IGNORED)],
                        "protocol", protocol=True))
    for name, body in [("a byte that is not UTF-8", b"RESET_CONFIRM\xff"), ("an overlong form", b"\xc0\xa0RESET_CONFIRM"),
                       ("an encoded surrogate", b"RESET_CONFIRM\xed\xa0\x80"), ("a cut sequence", b"RESET_CONFIRM\xe3\x80")]:
        out.append(case(f"a protocol message with {name} is ignored", [step(proto(body), PROTOCOL_IGNORED)], "protocol",
                        protocol=True))
    out.append(case("RESET_CONFIRM split: 7 bytes are held, then the length, then the text", [
        step(CONFIRM[:7]), step(CONFIRM[7:8]), step(CONFIRM[8:20]), step(CONFIRM[20:], RESET_CONFIRMED)], protocol=True))
    out.append(case("in protocol mode 7 bytes are held and the 8th drops them all", [
        step(b"\x01" * 7), step(b"\x01", NON_PROTOCOL_DROPPED)], "protocol", protocol=True))
    out.append(case("a whole frame in protocol mode is dropped", [step(frame("hi") + CONFIRM, NON_PROTOCOL_DROPPED)],
                    "protocol", protocol=True))
    out.append(case("FF FF FF FE is not a protocol header", [step(b"\xff\xff\xff\xfe" + le32(13) + b"RESET_CONFIRM",
                                                                NON_PROTOCOL_DROPPED)], "protocol", protocol=True))
    out.append(case("what follows an accepted RESET_CONFIRM in its read is discarded", [
        step(CONFIRM + frame("after"), RESET_CONFIRMED)], protocol=True,
        ends=node(WHY_PARSE_ON, events=[[RESET_CONFIRMED, ev_frame("after")]])))
    out.append(case("what follows an accepted RESET_CONFIRM in a later read is parsed", [
        step(CONFIRM, RESET_CONFIRMED), step(frame("after"), ev_frame("after"))], protocol=True))
    out.append(case("what follows an ignored protocol message waits for the next read", [
        step(proto("HELLO") + CONFIRM, PROTOCOL_IGNORED), step(frame("x"), RESET_CONFIRMED)],
        protocol=True,
        ends=node(WHY_PARSE_ON, events=[[PROTOCOL_IGNORED, RESET_CONFIRMED], [ev_frame("x")]])))
    out.append(case("RESET_CONFIRM in normal mode is a damaged length header", [
        step(CONFIRM + frame("after"), ev_length_crc(13, 4294967295))], "protocol"))
    out.append(case("another protocol message in normal mode is a damaged length header", [
        step(proto("HELLO"), ev_length_crc(5, 4294967295))], "protocol"))
    long_4096 = proto(b"x" * 4096)
    out.append(case("a 4096-byte protocol message in normal mode", [step(long_4096, ev_length_crc(4096, 4294967295))],
                    "protocol"))
    # The answer to the MESSAGE_CRC_FAILED packet that a damaged frame makes this end write.
    damaged_hello = ev_damaged("hallo", crc(b"hello"), crc(b"hallo"))
    out.append(case("after a damaged frame, RESET_CONFIRM between frames", [
        step(damaged, damaged_hello), step(CONFIRM + frame("after"), ev_length_crc(13, 4294967295))], "protocol",
        ends=hosts(WHY_CONFIRM_DUE, events=[[damaged_hello], [RESET_CONFIRMED, ev_frame("after")]], mode_after="normal",
                   cpp={"events": [[damaged_hello], [RESET_CONFIRMED]]})))
    out.append(case("after a damaged frame, RESET_CONFIRM in the same read", [
        step(damaged + CONFIRM, damaged_hello, ev_length_crc(13, 4294967295))], "protocol",
        ends=hosts(WHY_CONFIRM_DUE, events=[[damaged_hello, RESET_CONFIRMED]], mode_after="normal")))
    out.append(case("after a damaged frame, a frame, then RESET_CONFIRM", [
        step(damaged + frame("next"), damaged_hello, ev_frame("next")), step(CONFIRM, ev_length_crc(13, 4294967295))],
        "protocol", ends=hosts(WHY_CONFIRM_DUE, events=[[damaged_hello, ev_frame("next")], [RESET_CONFIRMED]],
                               mode_after="normal")))
    out.append(case("after a damaged frame, a 51-byte protocol message between frames is a damaged length header", [
        step(damaged, damaged_hello), step(proto(" " * 38 + "RESET_CONFIRM"), ev_length_crc(51, 4294967295))],
        "protocol"))
    out.append(case("RESET_CONFIRM is due once: a second one between frames is a damaged length header", [
        step(damaged, damaged_hello), step(CONFIRM, ev_length_crc(13, 4294967295)),
        step(CONFIRM, RESET_CONFIRMED)], "normal",
        ends=hosts(WHY_CONFIRM_DUE, events=[[damaged_hello], [RESET_CONFIRMED], [ev_length_crc(13, 4294967295)]],
                   mode_after="protocol")))
    out.append(case("a 4097-byte protocol message in normal mode", [step(proto(b"x" * 4097), ev_length_crc(4097, 4294967295))],
                    "protocol"))
    out.append(case("a 4096-byte protocol message in protocol mode is consumed and ignored",
                    [step(long_4096 + CONFIRM, PROTOCOL_IGNORED)], "protocol", 21, protocol=True,
                    ends=node(WHY_PARSE_ON, events=[[PROTOCOL_IGNORED, RESET_CONFIRMED]], mode_after="normal",
                              buffered_after=0)))
    out.append(case("a 4097-byte protocol message in protocol mode is consumed and ignored",
                    [step(proto(b"x" * 4097), PROTOCOL_IGNORED)], "protocol", protocol=True,
                    ends=node(WHY_PROTOCOL_BOUND, events=[[NON_PROTOCOL_DROPPED]])))
    out.append(case("a long protocol message is awaited in protocol mode",
                    [step(le32(0xFFFFFFFF) + le32(100000) + b"x" * 100)], "protocol", 108, protocol=True,
                    ends=node(WHY_PROTOCOL_BOUND, events=[[NON_PROTOCOL_DROPPED]], buffered_after=0)))

    # The buffer limit, small.
    lim = SMALL_LIMIT
    for size, name in [(lim - 1, "one byte under"), (lim, "exactly")]:
        p = b"p" * (size - 12)
        out.append(case(f"a read of {name} the limit is parsed", [step(frame(p), ev_frame(p))], limit=lim))
    p = b"p" * (lim + 1 - 12)
    out.append(case("a read one byte over the limit overflows", [step(frame(p), ev_overflow(lim + 1))], "protocol",
                    limit=lim, ends=node(WHY_NO_BUFFER_LIMIT, events=[[ev_frame(p)]], mode_after="normal")))
    p60, p61 = b"q" * (lim - 4), b"q" * (lim - 3)
    out.append(case("the limit counts the payload and CRC of a frame whose header came earlier: exactly", [
        step(frame(p60)[:8]), step(frame(p60)[8:], ev_frame(p60))], limit=lim))
    out.append(case("the limit counts the payload and CRC of a frame whose header came earlier: one over", [
        step(frame(p61)[:8]), step(frame(p61)[8:], ev_overflow(lim + 1))], "protocol", limit=lim,
        ends=node(WHY_NO_BUFFER_LIMIT, events=[[], [ev_frame(p61)]], mode_after="normal")))
    out.append(case("the limit is tested over a whole read, before anything is parsed", [
        step(frame(b"a" * 20) + frame(b"b" * 30), ev_overflow(74))], "protocol", limit=lim,
        ends=node(WHY_NO_BUFFER_LIMIT, events=[[ev_frame(b"a" * 20), ev_frame(b"b" * 30)]], mode_after="normal")))
    out.append(case("an error packet in an overflowing read is not seen", [
        step(error_packet(1) + frame(b"c" * 36), ev_overflow(65))], "protocol", limit=lim,
        ends=node(WHY_NO_BUFFER_LIMIT, events=[[ev_error(1), ev_frame(b"c" * 36)]], mode_after="normal")))
    out.append(case("the limit holds in protocol mode", [step(proto(b"z" * (lim + 1 - 8)), ev_overflow(lim + 1))],
                    "protocol", limit=lim, protocol=True,
                    ends=node(WHY_NO_BUFFER_LIMIT, events=[[PROTOCOL_IGNORED]])))
    out.append(case("a length of the limit is taken, and its frame never fits with its CRC", [
        step(header(lim)), step(b"r" * lim + le32(crc(b"r" * lim)), ev_overflow(lim + 4))], "protocol", limit=lim,
        ends=node(WHY_NO_BUFFER_LIMIT, events=[[], [ev_frame(b"r" * lim)]], mode_after="normal")))
    out.append(case("a length one over the limit", [step(header(lim + 1), ev_invalid(lim + 1))], "protocol", limit=lim))
    out.append(case("without CRC, a length one over the limit", [step(le32(lim + 1), ev_invalid(lim + 1))], "protocol",
                    limit=lim, crc=False, ends=node_skip(WHY_CRC_ALWAYS)))
    out.append(case("a length over the limit with its payload: the read overflows first", [
        step(frame(b"s" * (lim + 1)), ev_overflow(lim + 13))], "protocol", limit=lim,
        ends=node(WHY_NO_BUFFER_LIMIT, events=[[ev_invalid(lim + 1)]])))

    # The default limit, with payloads described by size: a BINARY event of zeros.
    def big_event(length):
        head = bytes([2, 2]) + bytes(range(16))
        body_crc = zlib.crc32(bytes(length - len(head)), zlib.crc32(head)) & 0xFFFFFFFF
        parts = [hexs(head), repeat(0, length - len(head)), hexs(le32(body_crc))]
        return parts, f"frame size={length} crc32={body_crc:08x}"

    for length, name in [(DEFAULT_LIMIT - 4, "exactly"), (DEFAULT_LIMIT - 3, "one byte over")]:
        parts, shown_frame = big_event(length)
        over = length + 4 > DEFAULT_LIMIT
        out.append(case(f"the default limit: a frame's payload and CRC in one read, {name} the limit",
                        [step(hexs(header(length))), step(parts, *([ev_overflow(length + 4)] if over else [shown_frame]))],
                        "protocol" if over else "normal",
                        ends=node(WHY_NO_BUFFER_LIMIT, events=[[], [shown_frame]], mode_after="normal") if over else None))
    out.append(case("the default limit: a length of the limit is taken", [step(header(DEFAULT_LIMIT))], "normal", 0))
    out.append(case("the default limit: a length one over", [step(header(DEFAULT_LIMIT + 1), ev_invalid(DEFAULT_LIMIT + 1))],
                    "protocol"))
    return out


# ---- encoder ----------------------------------------------------------------------------------

def encoder_cases():
    out = []

    def enc(name, op, wire, ends=None, **args):
        c = {"name": name, "op": op}
        c.update(args)
        c["bytes"] = wire
        if ends:
            c["ends"] = ends
        return c

    for payload in [b"hello", b"", bytes(range(256)) + b"\x00" * 44]:
        out.append(enc(f"a frame of {len(payload)} bytes", "frame", hexs(frame(payload)), payload=hexs(payload)))
        out.append(enc(f"a frame of {len(payload)} bytes without CRC", "frame", hexs(frame(payload, False)),
                       payload=hexs(payload), crc=False, ends=node_skip(WHY_CRC_ALWAYS)))
    big = 100000
    out.append(enc("a frame of 100000 bytes", "frame",
                   [hexs(header(big)), repeat(0xAB, big), hexs(le32(crc(b"\xab" * big)))], payload=[repeat(0xAB, big)]))
    for code in (1, 2, 3, 0, 255):
        out.append(enc(f"an error packet with code {code}", "error_packet", hexs(error_packet(code)), code=code))
    out.append(enc("an error packet without CRC", "error_packet", hexs(error_packet(3, False)), code=3, crc=False,
                   ends=node_skip(WHY_CRC_ALWAYS)))
    out.append(enc("RESET_CONFIRM", "protocol_message", hexs(CONFIRM), text="RESET_CONFIRM"))
    out.append(enc("an empty protocol message", "protocol_message", hexs(proto("")), text=""))
    out.append(enc("a protocol message's length counts UTF-8 bytes", "protocol_message", hexs(proto("重置")), text="重置"))
    return out


# ---- RPC messages -----------------------------------------------------------------------------

ID = "12345678-9abc-def0-0123-456789abcdef"
ID_BYTES = bytes.fromhex(ID.replace("-", ""))


def msg(t, ct, content, id_bytes=ID_BYTES):
    return bytes([t, ct]) + id_bytes + content


REQUEST, RESPONSE, EVENT = 0, 1, 2
TEXT, JSON_, BINARY = 0, 1, 2

WHY_COMPACT_JSON = (
    "the host writes JSON as JSON.stringify does, without the blanks after commas and colons: the service "
    "reads any JSON, and the blanks are its own way of writing"
)
WHY_NO_RESPONSES = "the host sends no RESPONSE: the service sends no request"
WHY_NO_REQUESTS_IN = "the host never receives a request, so it has no reader of binary requests"


def rpc_cases():
    out = []

    def dec(name, payload, decoded, ends=None):
        c = {"name": name, "op": "decode", "payload": hexs(payload), "message": decoded}
        if ends:
            c["ends"] = ends
        return c

    def m(t, ct, **content):
        return dict({"type": t, "content_type": ct, "id": ID}, **content)

    out += [
        dec("17 bytes are dropped", msg(EVENT, TEXT, b"")[:17], None),
        dec("the header alone: TEXT, empty", msg(EVENT, TEXT, b""), m(EVENT, TEXT, text="")),
        dec("the request ID in the order of its text form",
            msg(RESPONSE, JSON_, b"{}", bytes.fromhex("00112233445566778899aabbccddeeff")),
            dict(m(RESPONSE, JSON_, json={}), id="00112233-4455-6677-8899-aabbccddeeff")),
        dec("a message type outside the table is left to the caller", msg(9, TEXT, b"x"), m(9, TEXT, text="x")),
        dec("TEXT", msg(EVENT, TEXT, "Hello, RPC Server! 中文 é".encode()), m(EVENT, TEXT, text="Hello, RPC Server! 中文 é")),
        dec("TEXT keeps a byte order mark", msg(RESPONSE, TEXT, "\ufeffhi".encode()), m(RESPONSE, TEXT, text="\ufeffhi")),
        dec("TEXT that is not UTF-8 stays bytes", msg(REQUEST, TEXT, b"a\xff"), m(REQUEST, TEXT, bytes="61ff")),
        dec("TEXT with an encoded surrogate stays bytes", msg(EVENT, TEXT, b"\xed\xa0\x80"), m(EVENT, TEXT, bytes="eda080")),
        dec("TEXT with an overlong form stays bytes", msg(EVENT, TEXT, b"\xc0\x80"), m(EVENT, TEXT, bytes="c080")),
        dec("a JSON object keeps its members' order",
            msg(RESPONSE, JSON_, '{"z": 1, "a": [true, null, 2.5, -3], "é": {"k": "中"}}'.encode()),
            m(RESPONSE, JSON_, json={"z": 1, "a": [True, None, 2.5, -3], "é": {"k": "中"}})),
        dec("a JSON request's content", msg(REQUEST, JSON_, b'{"method": "tts", "params": {"text": "abc"}, "x": 1}'),
            m(REQUEST, JSON_, json={"method": "tts", "params": {"text": "abc"}, "x": 1})),
        dec("a JSON scalar with white space around it", msg(RESPONSE, JSON_, b" \t\r\n42 "), m(RESPONSE, JSON_, json=42)),
        dec("JSON null", msg(RESPONSE, JSON_, b"null"), m(RESPONSE, JSON_, json=None)),
        dec("a JSON string", msg(RESPONSE, JSON_, '"中\\n\\u00e9"'.encode()), m(RESPONSE, JSON_, json="中\né")),
        dec("a JSON array", msg(EVENT, JSON_, b"[1,[],{}]"), m(EVENT, JSON_, json=[1, [], {}])),
        dec("empty JSON is dropped", msg(REQUEST, JSON_, b""), None),
        dec("invalid JSON is dropped", msg(REQUEST, JSON_, b'{"a":'), None),
        dec("JSON with trailing text is dropped", msg(REQUEST, JSON_, b"{} x"), None),
        dec("JSON that is not UTF-8 is dropped", msg(EVENT, JSON_, b'"\xff"'), None),
        dec("JSON with a byte order mark is dropped", msg(EVENT, JSON_, b"\xef\xbb\xbf{}"), None),
        dec("JSON with a single-quoted string is dropped", msg(EVENT, JSON_, b"['a']"), None),
        dec("BINARY", msg(RESPONSE, BINARY, b"\x00\xffRIFF"), m(RESPONSE, BINARY, bytes="00ff52494646")),
        dec("BINARY, empty", msg(EVENT, BINARY, b""), m(EVENT, BINARY, bytes="")),
        dec("content type 3 is dropped", msg(EVENT, 3, b"x"), None),
        dec("content type 255 is dropped", msg(EVENT, 255, b"x"), None),
    ]

    def enc(name, op, payload, ends=None, **args):
        c = {"name": name, "op": op}
        c.update(args)
        c["payload"] = payload if isinstance(payload, str) else hexs(payload)
        if ends:
            c["ends"] = ends
        return c

    def reply(name, ct, content, wire, **kw):
        return enc(name, "encode", msg(RESPONSE, ct, wire), type=RESPONSE, content_type=ct, id=ID,
                   ends=node_skip(WHY_NO_RESPONSES), **content, **kw)

    out += [
        reply("a JSON reply: ', ' between members and elements, ': ' after names, raw UTF-8", JSON_,
              {"json": {"z": 1, "a": {"k": [1, 2.5, "é", None, True]}, "中文": "音频数据流"}},
              '{"z": 1, "a": {"k": [1, 2.5, "é", null, true]}, "中文": "音频数据流"}'.encode()),
        reply("an error reply", JSON_, {"json": {"error": "Method not found: nope"}},
              b'{"error": "Method not found: nope"}'),
        reply("empty arrays and objects", JSON_, {"json": [[], {}, [{}], {"a": []}]}, b'[[], {}, [{}], {"a": []}]'),
        reply("escapes in JSON strings", JSON_, {"json": {"q": "\"\\/\n\r\t\b\f\x01\x1f\x7f"}},
              b'{"q": "\\"\\\\/\\n\\r\\t\\b\\f\\u0001\\u001f\x7f"}'),
        reply("a JSON scalar reply", JSON_, {"json": -12}, b"-12"),
        reply("a JSON null reply", JSON_, {"json": None}, b"null"),
        reply("a text reply", TEXT, {"text": "默认 device"}, "默认 device".encode()),
        reply("a binary reply", BINARY, {"bytes": "00ff52494646"}, b"\x00\xffRIFF"),
        reply("an empty binary reply", BINARY, {"bytes": ""}, b""),
        enc("content type 3 cannot be sent", "encode", "", type=RESPONSE, content_type=3, id=ID, json={},
            error="Unsupported content type: 3", ends=node_skip(WHY_NO_RESPONSES)),
    ]

    def event(name, ct, content, wire, node_wire=None):
        ends = node(WHY_COMPACT_JSON, payload=hexs(msg(EVENT, ct, node_wire))) if node_wire is not None else None
        return enc(name, "encode", msg(EVENT, ct, wire), type=EVENT, content_type=ct, id=ID, ends=ends, **content)

    out += [
        event("a text event", TEXT, {"text": "Hello, RPC Server!"}, b"Hello, RPC Server!"),
        event("a JSON event", JSON_, {"json": {"event": "playback_start", "tasks": [1, "中"]}},
              '{"event": "playback_start", "tasks": [1, "中"]}'.encode(),
              '{"event":"playback_start","tasks":[1,"中"]}'.encode()),
        event("a JSON string event", JSON_, {"json": "音频"}, '"音频"'.encode()),
        event("a binary event", BINARY, {"bytes": "52494646"}, b"RIFF"),
    ]

    def json_request(name, method, params, wire, node_wire):
        return enc(name, "json_request", msg(REQUEST, JSON_, wire), id=ID, method=method, params=params,
                   ends=node(WHY_COMPACT_JSON, payload=hexs(msg(REQUEST, JSON_, node_wire))))

    out += [
        json_request("a JSON request", "getQueueCount", [], b'{"method": "getQueueCount", "params": []}',
                     b'{"method":"getQueueCount","params":[]}'),
        json_request("a JSON request with params", "tts", [{"text": "你好", "speed": 1.5}, 2],
                     '{"method": "tts", "params": [{"text": "你好", "speed": 1.5}, 2]}'.encode(),
                     '{"method":"tts","params":[{"text":"你好","speed":1.5},2]}'.encode()),
    ]

    def binary_request(name, method, params, data, params_text, node_params_text=None):
        body = be32(len(method.encode())) + method.encode() + be32(len(params_text)) + params_text + data
        ends = None
        if node_params_text is not None:
            node_body = be32(len(method.encode())) + method.encode() + be32(len(node_params_text)) + node_params_text + data
            ends = node(WHY_COMPACT_JSON, payload=hexs(msg(REQUEST, BINARY, node_body)))
        return enc(name, "binary_request", msg(REQUEST, BINARY, body), id=ID, method=method, params=params,
                   data=hexs(data), ends=ends)

    out += [
        binary_request("a binary request: big-endian lengths", "playBase64", [], b"RIFF\x00\xff", b"[]"),
        binary_request("a binary request with params", "cancel", [1, "任务"], b"\x01", '[1, "任务"]'.encode(),
                       '[1,"任务"]'.encode()),
        binary_request("a binary request with an empty method and no data", "", ["a"], b"", b'["a"]'),
    ]

    def bdec(name, body, result):
        return {"name": name, "op": "decode_binary_request", "content": hexs(body), "result": result,
                "ends": node_skip(WHY_NO_REQUESTS_IN)}

    ok = lambda method, params, data: {"method": method, "params": params, "data": hexs(data)}
    fails = {"fails": True}
    every = '[1, "é", {"k": null}]'.encode()
    out += [
        bdec("a binary request", be32(3) + b"tts" + be32(2) + b"[]" + b"RIFF", ok("tts", [], b"RIFF")),
        bdec("params of every kind, data not UTF-8", be32(1) + b"m" + be32(len(every)) + every + b"\xc0\x80",
             ok("m", [1, "é", {"k": None}], b"\xc0\x80")),
        bdec("an empty method", be32(0) + be32(2) + b"[]", ok("", [], b"")),
        bdec("a params length past the end takes what is there", be32(1) + b"m" + be32(256) + b"[]", ok("m", [], b"")),
        bdec("params that are an object decode (dispatch refuses them)", be32(1) + b"m" + be32(2) + b"{}", ok("m", {}, b"")),
        bdec("an empty buffer", b"", fails),
        bdec("a method length cut short", b"\x00\x05", fails),
        bdec("a method length past the end leaves the params empty", be32(9) + b"ab", fails),
        bdec("a method length of FFFFFFFF", be32(0xFFFFFFFF) + b"abc", fails),
        bdec("a params length cut short", be32(1) + b"m" + b"\x00\x02", fails),
        bdec("a missing params length", be32(1) + b"m", fails),
        bdec("empty params", be32(1) + b"m" + be32(0) + b"data", fails),
        bdec("a method that is not UTF-8", be32(1) + b"\xff" + be32(2) + b"[]", fails),
        bdec("params that are not UTF-8", be32(1) + b"m" + be32(3) + b"[\xff]", fails),
        bdec("params that are not JSON", be32(1) + b"m" + be32(1) + b"[", fails),
    ]
    return out


def shown_text(text):
    """A protocol message's text in a case's name: long runs of blanks counted, not written out."""
    import re
    return re.sub(r" {4,}", lambda m: f"<{len(m.group(0))} blanks>", json.dumps(text))


def render(cases):
    names = [c["name"] for c in cases]
    dup = {n for n in names if names.count(n) > 1}
    if dup:
        raise SystemExit("cases named twice: " + ", ".join(sorted(dup)))
    return json.dumps(cases, ensure_ascii=False, indent=1) + "\n"


def main():
    files = {"decoder.json": decoder_cases(), "encoder.json": encoder_cases(), "rpc.json": rpc_cases()}
    check = "--check" in sys.argv[1:]
    stale = []
    for name, cases in files.items():
        text = render(cases)
        path = HERE / name
        if check:
            if not path.exists() or path.read_text(encoding="utf-8") != text:
                stale.append(name)
        else:
            path.write_text(text, encoding="utf-8")
    if stale:
        print("not what generate.py writes: " + ", ".join(stale), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
