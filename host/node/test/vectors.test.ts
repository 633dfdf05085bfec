// The wire cases that every end of the link reads (tests/vectors of this repository), run through
// this package: its receive state machine, its frames, and the messages its host sends and reads.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import type { Socket } from 'node:net';
import { dirname, join, resolve } from 'node:path';
import { Duplex } from 'node:stream';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import {
  FrameReader,
  ServiceHost,
  crc32,
  decodeMessage,
  errorPacket,
  frame,
  idBytes,
  protocolMessage,
  type ReaderEvent,
} from 'native-service-host';

const END = 'node_host';
const packageRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const VECTORS = resolve(process.env.NS_VECTORS_DIR ?? join(packageRoot, '../../tests/vectors'));
const SHOWN_WHOLE = 1024;

type Part = string | { repeat: string; count: number };
type Wire = string | Part[];
interface Ends {
  ends?: Record<string, Record<string, unknown> & { why?: string; skip?: string }>;
}

// A missing folder must fail, not pass with nothing run.
function load<T extends Ends & { name: string }>(file: string): T[] {
  const path = join(VECTORS, file);
  assert.ok(existsSync(path), `no wire cases at ${path}`);
  const cases = JSON.parse(readFileSync(path, 'utf8')) as T[];
  assert.ok(cases.length > 0, `${path} holds no case`);
  return cases;
}

/** The case as this end expects it, or the reason it does not apply here. */
function forThisEnd<T extends Ends & { name: string }>(c: T): { c: T; skip?: string } {
  const own = c.ends?.[END];
  if (!own) return { c };
  if (own.skip !== undefined) return { c, skip: own.skip };
  assert.ok(own.why, `${c.name}: an end that differs says why`);
  const { why: _why, ...rest } = own;
  return { c: { ...c, ...rest } };
}

function hex(h: string): Buffer {
  assert.match(h, /^(?:[0-9a-f]{2})*$/, 'hex');
  return Buffer.from(h, 'hex');
}

function bytes(w: Wire): Buffer {
  if (typeof w === 'string') return hex(w);
  return Buffer.concat(w.map((p) => (typeof p === 'string' ? hex(p) : Buffer.alloc(p.count, hex(p.repeat)))));
}

function shown(b: Buffer): string {
  if (b.length > SHOWN_WHOLE) {
    return `size=${b.length} crc32=${crc32Hex(b)}`;
  }
  return b.length === 0 ? '-' : b.toString('hex');
}

function crc32Hex(b: Buffer): string {
  return crc32(b).toString(16).padStart(8, '0');
}

function render(e: ReaderEvent): string {
  switch (e.kind) {
    case 'frame':
      return `frame ${shown(e.payload)}`;
    case 'damaged_frame':
      return `damaged_frame ${shown(e.payload)} ${e.received} ${e.calculated}`;
    case 'error_packet':
      return `error_packet ${e.code}`;
    case 'reset_confirmed':
      return 'reset_confirmed';
    case 'protocol_ignored':
      return 'protocol_ignored';
    case 'non_protocol_dropped':
      return 'non_protocol_dropped';
    case 'length_crc_failed':
      return `length_crc_failed ${e.received} ${e.calculated}`;
    case 'invalid_length':
      return `invalid_length ${e.length}`;
  }
}

interface DecoderCase extends Ends {
  name: string;
  crc?: boolean;
  max_buffer_size?: number;
  mode?: 'normal' | 'protocol';
  steps: { read: Wire; events: string[] }[];
  events?: string[][];
  mode_after: 'normal' | 'protocol';
  buffered_after: number;
  bytewise?: boolean;
}

describe('wire cases: the receive state machine', () => {
  for (const raw of load<DecoderCase>('decoder.json')) {
    const { c, skip } = forThisEnd(raw);
    test(c.name, { skip }, () => {
      assert.notEqual(c.crc, false, 'this end always uses CRC');
      const start = () => {
        const r = new FrameReader(c.max_buffer_size);
        if (c.mode === 'protocol') r.enterProtocolMode();
        return r;
      };
      const expected = c.events ?? c.steps.map((s) => s.events);
      assert.equal(expected.length, c.steps.length, 'events per read');
      const reader = start();
      const reads = c.steps.map((s) => bytes(s.read));
      const got = reads.map((r) => reader.push(r).map(render));
      assert.deepEqual(got, expected);
      assert.equal(reader.protocolMode ? 'protocol' : 'normal', c.mode_after, 'mode after');
      assert.equal(reader.buffered, c.buffered_after, 'bytes held after');
      if (c.bytewise) {
        const r = start();
        const all = Buffer.concat(reads);
        const each: string[] = [];
        for (let i = 0; i < all.length; i++) each.push(...r.push(all.subarray(i, i + 1)).map(render));
        assert.deepEqual(each, expected.flat(), 'a byte at a time');
      }
    });
  }
});

// A socket that keeps what is written to it: the package's own send paths, without a peer.
class Capture extends Duplex {
  readonly chunks: Buffer[] = [];
  override _write(chunk: Buffer, _enc: BufferEncoding, done: (e?: Error | null) => void): void {
    this.chunks.push(Buffer.from(chunk));
    done();
  }
  override _read(): void {}
  written(): Buffer {
    return Buffer.concat(this.chunks.splice(0));
  }
}

function capturedHost(): { host: ServiceHost; wire: Capture } {
  const wire = new Capture();
  return { host: new ServiceHost(wire as unknown as Socket), wire };
}

interface EncoderCase extends Ends {
  name: string;
  op: 'frame' | 'error_packet' | 'protocol_message';
  crc?: boolean;
  payload?: Wire;
  code?: number;
  text?: string;
  bytes: Wire;
}

describe('wire cases: frames, error packets and protocol messages written', () => {
  for (const raw of load<EncoderCase>('encoder.json')) {
    const { c, skip } = forThisEnd(raw);
    test(c.name, { skip }, async () => {
      assert.notEqual(c.crc, false, 'this end always uses CRC');
      const want = bytes(c.bytes);
      switch (c.op) {
        case 'frame': {
          const payload = bytes(c.payload!);
          assert.deepEqual(frame(payload), want, 'frame()');
          // The link's own paths: one buffer for small payloads, parts gathered for large ones,
          // given whole and in two parts.
          const { host, wire } = capturedHost();
          const half = payload.length >> 1;
          for (const parts of [[payload], [payload.subarray(0, half), payload.subarray(half)]]) {
            await host.link.send(parts);
            assert.deepEqual(wire.written(), want, `the link, in ${parts.length} part(s)`);
          }
          host.link.destroy();
          break;
        }
        case 'error_packet':
          assert.deepEqual(errorPacket(c.code!), want);
          break;
        case 'protocol_message':
          assert.deepEqual(protocolMessage(c.text!), want);
          break;
        default:
          assert.fail(`unknown op ${String((c as { op: unknown }).op)}`);
      }
    });
  }
});

interface RpcCase extends Ends {
  name: string;
  op: 'decode' | 'encode' | 'json_request' | 'binary_request' | 'decode_binary_request';
  payload: string;
  message?: { type: number; content_type: number; id: string; text?: string; json?: unknown; bytes?: string } | null;
  type?: number;
  content_type?: number;
  id?: string;
  text?: string;
  json?: unknown;
  bytes?: string;
  error?: string;
  method?: string;
  params?: unknown[];
  data?: string;
}

// What the host wrote, as the one payload of the one frame it wrote, with its random request ID
// (version 4) replaced by the case's.
function sentPayload(wire: Capture, id: string): Buffer {
  const written = wire.written();
  const events = new FrameReader().push(written);
  assert.equal(events.length, 1, 'one frame written');
  const e = events[0]!;
  assert.equal(e.kind, 'frame');
  const payload = Buffer.from((e as { payload: Buffer }).payload);
  assert.equal(payload[2 + 8]! >> 6, 2, 'an RFC 4122 request ID');
  assert.equal(payload[2 + 6]! >> 4, 4, 'a version 4 request ID');
  idBytes(id).copy(payload, 2);
  return payload;
}

describe('wire cases: RPC messages', () => {
  for (const raw of load<RpcCase>('rpc.json')) {
    const { c, skip } = forThisEnd(raw);
    test(c.name, { skip }, async () => {
      if (c.op === 'decode') {
        const m = decodeMessage(hex(c.payload));
        const want = c.message;
        if (want === null) {
          assert.equal(m, undefined, 'dropped');
          return;
        }
        assert.ok(m, 'decoded');
        assert.equal(m.type, want!.type);
        assert.equal(m.contentType, want!.content_type);
        assert.equal(m.id, want!.id);
        if (want!.text !== undefined) assert.equal(m.content, want!.text);
        else if (want!.bytes !== undefined) {
          assert.ok(Buffer.isBuffer(m.content), 'bytes');
          assert.equal(m.content.toString('hex'), want!.bytes);
        } else {
          assert.ok(!Buffer.isBuffer(m.content));
          // Written out again to hold member order too.
          assert.equal(JSON.stringify(m.content), JSON.stringify(want!.json));
        }
        return;
      }
      const { host, wire } = capturedHost();
      const calls: Promise<unknown>[] = [];
      try {
        if (c.op === 'encode') {
          assert.equal(c.type, 2, 'the host sends EVENTs of its own');
          assert.equal(c.error, undefined);
          if (c.text !== undefined) await host.sendText(c.text);
          else if (c.bytes !== undefined) await host.sendBinary(hex(c.bytes));
          else await host.sendJson(c.json);
        } else if (c.op === 'json_request') {
          calls.push(host.call(c.method!, c.params));
        } else if (c.op === 'binary_request') {
          calls.push(host.callBinary(c.method!, hex(c.data!), c.params));
        } else {
          assert.fail(`no ${c.op} at this end`);
        }
        await new Promise((r) => setImmediate(r));
        assert.equal(sentPayload(wire, c.id!).toString('hex'), c.payload);
      } finally {
        host.link.destroy();
        await Promise.allSettled(calls);
      }
    });
  }
});
