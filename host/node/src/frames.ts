// Frames, error packets and the protocol message, and the receive side as a state machine with
// no I/O: bytes go in, events come out in the order the link must act on them.
import { crc32 } from './crc32.js';

/** The service's receive limit for one frame's payload. */
export const MAX_FRAME = 52428800;
/**
 * The largest payload the service is sure to take whole: its limit less the payload CRC and one
 * 4096-byte read of what follows (the same bound the service keeps for its own replies).
 */
export const MAX_SEND_PAYLOAD = MAX_FRAME - 4 - 4096;

export const PROTOCOL_HEADER = 0xffffffff;
export const ERROR_HEADER = 0xeeeeeeee;
export const RESET_CONFIRM = 'RESET_CONFIRM';
// A protocol message longer than this is consumed and ignored, as the service does.
const MAX_PROTOCOL_TEXT = 50;
// While waiting for "RESET_CONFIRM": longer than any protocol message anyone sends, such a
// "length" means the bytes are not one, and they are dropped at once instead of held.
const MAX_PROTOCOL_LENGTH = 4096;

export const ErrorCode = {
  LENGTH_CRC_FAILED: 1,
  MESSAGE_CRC_FAILED: 2,
  BUFFER_OVERFLOW: 3,
} as const;
export type ErrorName = keyof typeof ErrorCode | 'UNKNOWN_ERROR';

export function errorName(code: number): ErrorName {
  switch (code) {
    case 1:
      return 'LENGTH_CRC_FAILED';
    case 2:
      return 'MESSAGE_CRC_FAILED';
    case 3:
      return 'BUFFER_OVERFLOW';
    default:
      return 'UNKNOWN_ERROR';
  }
}

function u32(value: number): Buffer {
  const b = Buffer.allocUnsafe(4);
  b.writeUInt32LE(value >>> 0, 0);
  return b;
}

/**
 * A frame as the buffers to write, in order: header (length and its CRC), the payload's parts
 * untouched, the payload CRC. Large parts are never copied.
 */
export function frameParts(parts: readonly Uint8Array[]): Buffer[] {
  let length = 0;
  let crc = 0;
  for (const p of parts) {
    length += p.length;
    crc = crc32(p, crc);
  }
  const header = Buffer.allocUnsafe(8);
  header.writeUInt32LE(length, 0);
  header.writeUInt32LE(crc32(header.subarray(0, 4)), 4);
  return [header, ...parts.map((p) => (Buffer.isBuffer(p) ? p : Buffer.from(p.buffer, p.byteOffset, p.length))), u32(crc)];
}

export function frame(payload: Uint8Array): Buffer {
  return Buffer.concat(frameParts([payload]));
}

export function errorPacket(code: number): Buffer {
  const payload = Buffer.from([0xee, 0xee, 0xee, 0xee, code & 0xff]);
  return frame(payload);
}

export function protocolMessage(text: string): Buffer {
  const body = Buffer.from(text, 'utf8');
  const head = Buffer.allocUnsafe(8);
  head.writeUInt32LE(PROTOCOL_HEADER, 0);
  head.writeUInt32LE(body.length, 4);
  return Buffer.concat([head, body]);
}

export const RESET_CONFIRM_BYTES = protocolMessage(RESET_CONFIRM);

export type ReaderEvent =
  /** A whole frame whose CRCs match. */
  | { kind: 'frame'; payload: Buffer }
  /** A frame whose payload CRC does not match: received is what came, calculated ours. */
  | { kind: 'damaged_frame'; payload: Buffer; received: number; calculated: number }
  /** The peer's error packet: normal mode. */
  | { kind: 'error_packet'; code: number; name: ErrorName }
  /** "RESET_CONFIRM": normal mode. `waiting` tells whether we were in protocol mode. */
  | { kind: 'reset_confirmed'; waiting: boolean }
  /** Any other protocol message, dropped. */
  | { kind: 'protocol_ignored'; length: number }
  /** Bytes that do not start a protocol message while waiting for "RESET_CONFIRM", dropped. */
  | { kind: 'non_protocol_dropped'; size: number }
  /** A damaged length header: the buffer is emptied, protocol mode. */
  | { kind: 'length_crc_failed'; received: number; calculated: number }
  /** A length above the limit: the buffer is emptied, protocol mode. */
  | { kind: 'invalid_length'; length: number };

/**
 * Received bytes are kept as the chunks they arrived in; a payload is copied once, when it is
 * taken, and not at all when it lies inside one chunk.
 */
class Chunks {
  private list: Buffer[] = [];
  private first = 0; // index of the first chunk still in use
  private offset = 0; // into list[first]
  size = 0;

  push(chunk: Buffer): void {
    if (chunk.length === 0) return;
    this.list.push(chunk);
    this.size += chunk.length;
  }

  clear(): void {
    this.list = [];
    this.first = 0;
    this.offset = 0;
    this.size = 0;
  }

  /** The first n bytes (n <= size), without consuming them. */
  peek(n: number): Buffer {
    const head = this.list[this.first]!;
    if (head.length - this.offset >= n) return head.subarray(this.offset, this.offset + n);
    const out = Buffer.allocUnsafe(n);
    let got = 0;
    let off = this.offset;
    for (let i = this.first; got < n; i++) {
      const c = this.list[i]!;
      const take = Math.min(c.length - off, n - got);
      c.copy(out, got, off, off + take);
      got += take;
      off = 0;
    }
    return out;
  }

  take(n: number): Buffer {
    const out = this.peek(n);
    this.skip(n);
    return out;
  }

  skip(n: number): void {
    this.size -= n;
    while (n > 0) {
      const head = this.list[this.first]!;
      const left = head.length - this.offset;
      if (left > n) {
        this.offset += n;
        return;
      }
      n -= left;
      this.first++;
      this.offset = 0;
    }
    // Chunks used up are let go of in batches, not one shift at a time.
    if (this.first === this.list.length) this.clear();
    else if (this.first > 1024) {
      this.list = this.list.slice(this.first);
      this.first = 0;
    }
  }
}

/**
 * Unlike the service's own stream, what follows an error packet or a "RESET_CONFIRM" is parsed,
 * not dropped: the service wrote it after its reset, so it is whole frames, and dropping it
 * would make the loss depend on how the bytes happened to be split into reads.
 */
export class FrameReader {
  private readonly chunks = new Chunks();
  private expected: number | undefined; // payload length of the frame whose header is consumed
  private waiting = false; // protocol mode: only "RESET_CONFIRM" leads out of it
  // A damaged frame was reported with MESSAGE_CRC_FAILED (the link always does): the service's
  // "RESET_CONFIRM" is due, and comes between frames while we stay in normal mode.
  private confirmDue = false;

  constructor(private readonly maxFrame = MAX_FRAME) {}

  get protocolMode(): boolean {
    return this.waiting;
  }
  get buffered(): number {
    return this.chunks.size;
  }

  /** Empty the buffer and wait for "RESET_CONFIRM" (after our own error packet). */
  enterProtocolMode(): void {
    this.clear(true);
  }

  private clear(waiting: boolean): void {
    this.chunks.clear();
    this.expected = undefined;
    this.waiting = waiting;
  }

  /** Takes in a chunk and returns what it completed, in order. */
  push(chunk: Buffer): ReaderEvent[] {
    this.chunks.push(chunk);
    const events: ReaderEvent[] = [];
    for (;;) {
      const e = this.waiting ? this.nextProtocol() : this.nextFrame();
      if (!e) break;
      events.push(e);
    }
    return events;
  }

  private nextProtocol(): ReaderEvent | undefined {
    const c = this.chunks;
    if (c.size < 8) return undefined;
    const head = c.peek(8);
    if (head.readUInt32LE(0) !== PROTOCOL_HEADER) {
      // The peer may have found damage at the same moment and be waiting too: its error packet
      // is answered like any other, which gets both ends out.
      const packet = this.errorPacketAhead(head);
      if (packet === 'more') return undefined;
      if (packet !== undefined) return packet;
      const size = c.size;
      this.clear(true);
      return { kind: 'non_protocol_dropped', size };
    }
    return this.protocolMessage(head);
  }

  // An error packet at the front of the buffer, 'more' while it may still be one.
  private errorPacketAhead(head: Buffer): ReaderEvent | 'more' | undefined {
    if (head.readUInt32LE(0) !== 5 || head.readUInt32LE(4) !== crc32(head.subarray(0, 4))) return undefined;
    if (this.chunks.size < 17) return 'more';
    const packet = this.chunks.peek(17);
    if (packet.readUInt32LE(8) !== ERROR_HEADER) return undefined;
    const code = packet[12]!;
    this.chunks.skip(17);
    this.waiting = false;
    this.confirmDue = false;
    return { kind: 'error_packet', code, name: errorName(code) };
  }

  private protocolMessage(head: Buffer): ReaderEvent | undefined {
    const c = this.chunks;
    const n = head.readUInt32LE(4);
    if (n > MAX_PROTOCOL_LENGTH) {
      const size = c.size;
      this.clear(true);
      return { kind: 'non_protocol_dropped', size };
    }
    if (c.size < 8 + n) return undefined;
    const text = c.take(8 + n).subarray(8);
    if (isResetConfirm(text)) {
      const waiting = this.waiting;
      this.waiting = false;
      this.confirmDue = false;
      return { kind: 'reset_confirmed', waiting };
    }
    return { kind: 'protocol_ignored', length: n };
  }

  private nextFrame(): ReaderEvent | undefined {
    const c = this.chunks;
    if (this.expected === undefined) {
      if (c.size < 8) return undefined;
      const head = c.peek(8);
      const length = head.readUInt32LE(0);
      // The service's answer to our MESSAGE_CRC_FAILED is read as what it is. Anywhere else, and
      // for a text too long to be "RESET_CONFIRM", these bytes are a damaged length header, as
      // the service finds them.
      if (this.confirmDue && length === PROTOCOL_HEADER && head.readUInt32LE(4) <= MAX_PROTOCOL_TEXT) {
        return this.protocolMessage(head);
      }
      const received = head.readUInt32LE(4);
      const calculated = crc32(head.subarray(0, 4));
      if (received !== calculated) {
        this.clear(true);
        return { kind: 'length_crc_failed', received, calculated };
      }
      if (length > this.maxFrame) {
        this.clear(true);
        return { kind: 'invalid_length', length };
      }
      c.skip(8);
      this.expected = length;
    }
    const length = this.expected;
    if (c.size < length + 4) return undefined;
    const body = c.take(length + 4);
    this.expected = undefined;
    const payload = body.subarray(0, length);
    // Tested before the payload CRC: an error packet's own CRC is never checked.
    if (length === 5 && payload.readUInt32LE(0) === ERROR_HEADER) {
      const code = payload[4]!;
      this.confirmDue = false;
      return { kind: 'error_packet', code, name: errorName(code) };
    }
    const received = body.readUInt32LE(length);
    const calculated = crc32(payload);
    if (received !== calculated) {
      this.confirmDue = true;
      return { kind: 'damaged_frame', payload, received, calculated };
    }
    return { kind: 'frame', payload };
  }
}

// A byte order mark is text like any other here: kept, not taken away unseen.
const decoder = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });

// The white space the service strips around "RESET_CONFIRM": ASCII white space with the
// separators 0x1C-0x1F, NEL, and the Unicode spaces and line separators. Not U+FEFF, which
// String.prototype.trim would also take.
const SPACE = '[\\t\\n\\v\\f\\r\\x1c-\\x1f \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]';
const EDGE_SPACE = new RegExp(`^${SPACE}+|${SPACE}+$`, 'g');

function isResetConfirm(text: Buffer): boolean {
  if (text.length > MAX_PROTOCOL_TEXT) return false;
  try {
    return decoder.decode(text).replace(EDGE_SPACE, '') === RESET_CONFIRM;
  } catch {
    return false;
  }
}
