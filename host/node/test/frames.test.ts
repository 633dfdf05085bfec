// The frame format and the receive state machine on their own, against frames built here by hand.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import * as zlib from 'node:zlib';
import {
  FrameReader,
  RESET_CONFIRM_BYTES,
  crc32,
  errorPacket,
  frame,
  protocolMessage,
  type ReaderEvent,
} from 'native-service-host';
import { crc32Table } from '../src/crc32.js';
import { handFrame, le } from './support.js';

function kinds(events: ReaderEvent[]): string[] {
  return events.map((e) => e.kind);
}
function feed(reader: FrameReader, bytes: Buffer, step = bytes.length): ReaderEvent[] {
  const out: ReaderEvent[] = [];
  for (let i = 0; i < bytes.length; i += step) out.push(...reader.push(bytes.subarray(i, i + step)));
  return out;
}

describe('CRC-32', () => {
  test('native and table forms give the standard value, also when continued', () => {
    const check = Buffer.from('123456789');
    for (const f of [crc32, crc32Table]) {
      assert.equal(f(check), 0xcbf43926);
      assert.equal(f(Buffer.alloc(0)), 0);
      assert.equal(f(check.subarray(4), f(check.subarray(0, 4))), 0xcbf43926);
    }
    const big = Buffer.from(Array.from({ length: 100000 }, (_, i) => (i * 7919) & 0xff));
    assert.equal(crc32Table(big), zlib.crc32(big));
  });
});

describe('frames we write', () => {
  test('frames, error packets and RESET_CONFIRM are byte for byte the wire format', () => {
    for (const payload of [Buffer.alloc(0), Buffer.from('hello'), Buffer.alloc(70000, 0xab)]) {
      assert.deepEqual(frame(payload), handFrame(payload));
    }
    assert.deepEqual(errorPacket(3), handFrame(Buffer.from([0xee, 0xee, 0xee, 0xee, 3])));
    assert.equal(errorPacket(1).length, 17);
    assert.deepEqual(RESET_CONFIRM_BYTES, Buffer.concat([Buffer.from([0xff, 0xff, 0xff, 0xff, 13, 0, 0, 0]), Buffer.from('RESET_CONFIRM')]));
  });
});

describe('FrameReader', () => {
  test('a frame split over any number of reads is delivered once, whole; several in one read all come, in order', () => {
    const payloads = [Buffer.from('first'), Buffer.alloc(0), Buffer.alloc(100000, 7), Buffer.from('last')];
    const wire = Buffer.concat(payloads.map(handFrame));
    for (const step of [1, 3, 8, 4096, wire.length]) {
      const events = feed(new FrameReader(), wire, step);
      assert.deepEqual(kinds(events), ['frame', 'frame', 'frame', 'frame'], `step ${step}`);
      events.forEach((e, i) => assert.deepEqual((e as { payload: Buffer }).payload, payloads[i]));
    }
  });

  test('damaged input: what each fault leads to', () => {
    const good = handFrame(Buffer.from('after'));
    const damagedHeader = handFrame(Buffer.from('x'));
    damagedHeader[4]! ^= 1;
    const damagedPayload = handFrame(Buffer.from('payload'));
    damagedPayload[10]! ^= 1;
    const tooLong = Buffer.concat([le(52428801), le(zlib.crc32(le(52428801)))]);
    const cases: { name: string; wire: Buffer; kinds: string[]; protocolMode: boolean }[] = [
      // A bad length header drops everything and waits for RESET_CONFIRM.
      { name: 'length CRC', wire: Buffer.concat([damagedHeader, good]), kinds: ['length_crc_failed'], protocolMode: true },
      { name: 'length above the limit', wire: Buffer.concat([tooLong, good]), kinds: ['invalid_length'], protocolMode: true },
      // A damaged payload is reported, the stream goes on.
      { name: 'payload CRC', wire: Buffer.concat([damagedPayload, good]), kinds: ['damaged_frame', 'frame'], protocolMode: false },
      // The service writes what follows an error packet after its reset: whole frames, kept.
      { name: 'error packet', wire: Buffer.concat([errorPacket(2), good]), kinds: ['error_packet', 'frame'], protocolMode: false },
      // Between frames a RESET_CONFIRM (the answer to our MESSAGE_CRC_FAILED) is taken as such.
      { name: 'RESET_CONFIRM between frames', wire: Buffer.concat([damagedPayload, RESET_CONFIRM_BYTES, good]), kinds: ['damaged_frame', 'reset_confirmed', 'frame'], protocolMode: false },
    ];
    for (const c of cases) {
      const r = new FrameReader();
      assert.deepEqual(kinds(feed(r, c.wire)), c.kinds, c.name);
      assert.equal(r.protocolMode, c.protocolMode, c.name);
      assert.equal(r.buffered, 0, c.name);
    }
  });

  test('an error packet is one whatever its code and its own CRC', () => {
    for (const [code, name] of [[1, 'LENGTH_CRC_FAILED'], [2, 'MESSAGE_CRC_FAILED'], [3, 'BUFFER_OVERFLOW'], [0, 'UNKNOWN_ERROR'], [200, 'UNKNOWN_ERROR']] as const) {
      const packet = errorPacket(code);
      packet[16]! ^= 0xff;
      assert.deepEqual(new FrameReader().push(packet), [{ kind: 'error_packet', code, name }]);
    }
  });

  test('waiting for RESET_CONFIRM: what is dropped, what is held, what ends the wait', () => {
    const waiting = () => {
      const r = new FrameReader();
      r.enterProtocolMode();
      return r;
    };
    let r = waiting();
    assert.deepEqual(r.push(Buffer.alloc(7, 1)), [], '7 bytes are held');
    assert.deepEqual(kinds(r.push(Buffer.alloc(1, 1))), ['non_protocol_dropped']);
    assert.ok(r.protocolMode);

    // Other protocol messages are ignored: one that is not RESET_CONFIRM, one too long, one not UTF-8.
    for (const m of [protocolMessage('HELLO'), protocolMessage(' '.repeat(40) + 'RESET_CONFIRM'), Buffer.concat([le(0xffffffff), le(2), Buffer.from([0xc3, 0x28])])]) {
      r = waiting();
      assert.deepEqual(kinds(r.push(m)), ['protocol_ignored']);
      assert.ok(r.protocolMode);
    }

    // White space around it is allowed; the frames after it are read however the bytes are split.
    const wire = Buffer.concat([protocolMessage('\n RESET_CONFIRM \r\n'), handFrame(Buffer.from('next'))]);
    for (const step of [1, 5, wire.length]) {
      r = waiting();
      assert.deepEqual(kinds(feed(r, wire, step)), ['reset_confirmed', 'frame'], `step ${step}`);
      assert.ok(!r.protocolMode);
    }

    // The service found damage at the same moment: its error packet ends our wait too.
    r = waiting();
    assert.deepEqual(feed(r, Buffer.concat([errorPacket(1), handFrame(Buffer.from('next'))]), 3), [
      { kind: 'error_packet', code: 1, name: 'LENGTH_CRC_FAILED' },
      { kind: 'frame', payload: Buffer.from('next') },
    ]);
    assert.ok(!r.protocolMode);
  });
});
