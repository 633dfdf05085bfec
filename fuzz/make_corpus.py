#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/).

The targets read their input through libFuzzer's FuzzedDataProvider: byte strings from the front,
numbers from the back. Seed builds inputs the same way, so each seed starts the target on a
meaningful path (valid frames, the reset handshake, JSON and binary requests).
"""
import os
import struct
import sys
import zlib


class Seed:
    def __init__(self):
        self.front = bytearray()
        self.back = []  # bytes in the order the provider consumes them

    def number(self, value, nbytes=1):
        for shift in reversed(range(nbytes)):
            self.back.append((value >> (8 * shift)) & 0xFF)

    def data(self, b):
        self.front += b

    def bytes(self):
        return bytes(self.front) + bytes(reversed(self.back))


def frame(payload):
    header = struct.pack("<I", len(payload))
    return header + struct.pack("<I", zlib.crc32(header)) + payload + struct.pack("<I", zlib.crc32(payload))


CONFIRM = b"\xff\xff\xff\xff" + struct.pack("<I", 13) + b"RESET_CONFIRM"
OPS = {"raw": 0, "frame": 2, "confirm": 3, "error": 4, "damaged": 5, "reset": 6, "large": 7}


def stream_seed(steps, crc=True, max_index=2, chunk_index=4):
    s = Seed()
    s.number(1 if crc else 0)
    s.number(max_index)   # 16, 40, 300, 4096, 16384
    s.number(chunk_index)  # 1, 3, 7, 64, 4096
    for op, arg in steps:
        s.number(OPS[op])
        if op == "raw":
            s.number(len(arg) - 1)  # range 1..80
            s.data(arg)
        elif op == "frame":
            s.number(len(arg), 2)  # range 0..max-overhead (two bytes for max 300)
            s.data(arg)
        elif op == "damaged":  # (payload, byte index in the frame, bit)
            payload, index, bit = arg
            s.number(len(payload))
            s.data(payload)
            s.number(index)
            s.number(bit)
        elif op == "error":
            s.number(arg)
        elif op == "reset":  # None, or bytes that arrive in the read the reset interrupts
            s.number(0 if arg is None else 1)
            if arg is not None:
                s.number(len(arg) - 1)
                s.data(arg)
        elif op == "large":  # (length, fill byte); needs max 16384
            length, fill = arg
            s.number(length - 4096, 2)
            s.number(fill)
    return s.bytes()


def rpc_message(msg_type, content_type, content, req_id=bytes(range(16))):
    return bytes([msg_type, content_type]) + req_id + content


def binary_request(method, params, data):
    return (struct.pack(">I", len(method)) + method + struct.pack(">I", len(params)) + params + data)


def rpc_seed(messages):
    s = Seed()
    for m in messages:
        s.number(len(m), 2)  # range 0..1024
        s.data(m)
    return s.bytes()


def main(root):
    seeds = {
        "frame_stream": {
            "frames": stream_seed([("frame", b"hello"), ("frame", b""), ("damaged", (b"out", 12, 0))]),
            "bad_header_then_confirm": stream_seed(
                [("raw", b"\x01\x00\x00\x00\x00\x00\x00\x00"), ("frame", b"dropped"), ("confirm", None), ("frame", b"ok")]),
            "error_packet": stream_seed([("damaged", (b"pending", 9, 3)), ("error", 2), ("frame", b"after")]),
            "reset_during_read": stream_seed([("reset", CONFIRM), ("frame", b"x"), ("reset", None), ("raw", CONFIRM)],
                                             chunk_index=0),
            "large_frames": stream_seed([("large", (5000, 0x41)), ("frame", b"small"), ("large", (12000, 0xEE))],
                                        max_index=4, chunk_index=3),
            "overflow_small_max": stream_seed([("raw", frame(b"x" * 30))], max_index=0),
            "no_crc": stream_seed([("frame", b"abc"), ("raw", b"\x02\x00\x00\x00hi")], crc=False),
        },
        "rpc": {
            "json_requests": rpc_seed([
                rpc_message(0, 1, b'{"method": "count"}'),
                rpc_message(0, 1, b'{"method": "echo", "params": [{"a": [1, 2.5, "\xc3\xa9"]}]}', bytes([1] * 16)),
                rpc_message(0, 1, b'{"method": "voices", "params": [{"Locale": "zh-CN"}]}', bytes([2] * 16)),
            ]),
            "binary_request": rpc_seed([
                rpc_message(0, 2, binary_request(b"bytes", b"[1.5]", b"\x00\xffdata")),
                rpc_message(0, 0, binary_request(b"pair", b'["s", 2]', b"\xff")),
            ]),
            "errors": rpc_seed([
                rpc_message(0, 1, b'{"method": "missing"}'),
                rpc_message(0, 1, b'{"params": {}}', bytes([3] * 16)),
                rpc_message(0, 2, b"", bytes([4] * 16)),
                rpc_message(0, 1, b'{"method": "async", "params": [null, true]}', bytes([5] * 16)),
            ]),
            "events_and_responses": rpc_seed([
                rpc_message(2, 0, "héllo".encode()),
                rpc_message(2, 1, b'{"event": "x", "data": null}'),
                rpc_message(1, 1, b'{"result": 1}'),
                rpc_message(0, 0, b"text request"),
            ]),
        },
    }
    for target, files in seeds.items():
        d = os.path.join(root, target)
        os.makedirs(d, exist_ok=True)
        for name, content in files.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(content)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus"))
