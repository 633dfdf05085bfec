// The frame stream over one connected socket: a send queue that respects the socket's
// back-pressure, the receive state machine, and the reset handshake in both directions.
import type { Socket } from 'node:net';
import { crc32 } from './crc32.js';
import {
  ErrorCode,
  FrameReader,
  MAX_FRAME,
  MAX_SEND_PAYLOAD,
  RESET_CONFIRM_BYTES,
  errorName,
  errorPacket,
  frameParts,
  type ErrorName,
} from './frames.js';

/** What happened on the link below the RPC layer, for logging and diagnostics. */
export type LinkNotice =
  /** The service reported damage in what we sent; we reset and confirmed. */
  | { type: 'error_packet_received'; code: number; name: ErrorName }
  /** We found damage in what the service sent and reported it. */
  | { type: 'error_packet_sent'; code: number; name: ErrorName; detail: string }
  /** The service's "RESET_CONFIRM" arrived: both ends are clean again. */
  | { type: 'reset_confirmed' }
  /** Bytes dropped while waiting for "RESET_CONFIRM", or a protocol message we do not know. */
  | { type: 'dropped'; detail: string };

/** Why sends and calls were given up: the link was reset in one direction or the other. */
export interface ResetCause {
  by: 'service' | 'host';
  name: ErrorName;
}

export class LinkError extends Error {
  override name = 'LinkError';
}

export const CANCELLED_BY_RESET = 'Send operation cancelled due to reset';

// Payloads up to this size are copied into one buffer with their framing; larger ones are
// written as they are, gathered by the socket.
const COPY_BELOW = 64 * 1024;

/** A call that gives up while its frame is still queued sets `cancelled`: the frame never leaves. */
export interface SendToken {
  cancelled: boolean;
}

interface Pending {
  parts: Buffer[];
  size: number;
  resolve: () => void;
  reject: (e: Error) => void;
  token: SendToken | undefined;
}

export interface LinkHandlers {
  payload(payload: Buffer): void;
  /** A payload whose CRC did not match: reported to the service, never delivered as good. */
  damaged(payload: Buffer): void;
  /** Our unsent messages were given up and the receive buffer emptied. */
  reset(cause: ResetCause): void;
  notice(n: LinkNotice): void;
  closed(error: Error | undefined): void;
}

export class Link {
  private readonly reader: FrameReader;
  private queue: Pending[] = [];
  private ended: Error | undefined;
  private closedFlag = false;
  private endRequested = false;

  constructor(
    readonly socket: Socket,
    private readonly handlers: LinkHandlers,
    maxFrame = MAX_FRAME,
  ) {
    this.reader = new FrameReader(maxFrame);
    socket.setNoDelay?.(true);
    socket.on('data', (chunk: Buffer) => this.onData(chunk));
    socket.on('drain', () => this.pump());
    socket.on('error', (e) => {
      this.ended ??= new LinkError(`Link error: ${e.message}`);
    });
    socket.on('close', () => this.onClose());
  }

  get closed(): boolean {
    return this.closedFlag;
  }
  get protocolMode(): boolean {
    return this.reader.protocolMode;
  }
  /** Frames queued here, not yet handed to the socket. */
  get queued(): number {
    return this.queue.length;
  }

  /**
   * Sends one payload, given as parts that are framed without being joined. Resolves once its
   * frame has been handed to the operating system; frames leave in the order of the calls.
   */
  send(parts: Buffer[], token?: SendToken): Promise<void> {
    if (this.closedFlag || this.endRequested) return Promise.reject(new LinkError('Link closed'));
    let size = 0;
    for (const p of parts) size += p.length;
    if (size > MAX_SEND_PAYLOAD) {
      return Promise.reject(new LinkError(`Message too large for the link: ${size} bytes, at most ${MAX_SEND_PAYLOAD}`));
    }
    return new Promise<void>((resolve, reject) => {
      this.queue.push({ parts, size, resolve, reject, token });
      this.pump();
    });
  }

  /** Bytes straight to the socket, outside any frame (diagnostics and tests). */
  writeRaw(bytes: Uint8Array): Promise<void> {
    if (this.closedFlag) return Promise.reject(new LinkError('Link closed'));
    return new Promise((resolve, reject) => {
      this.socket.write(bytes, (e) => (e ? reject(new LinkError(`Write error: ${e.message}`)) : resolve()));
    });
  }

  /**
   * Reports damage to the service with an error packet and waits for its "RESET_CONFIRM",
   * dropping everything else meanwhile, as when we find a damaged length header ourselves.
   */
  requestReset(code: number = ErrorCode.LENGTH_CRC_FAILED): void {
    this.reader.enterProtocolMode();
    this.resetSends({ by: 'host', name: errorName(code) });
    this.writeDirect(errorPacket(code));
  }

  /** Ends our side once every queued frame has left; the service then exits. */
  async end(): Promise<void> {
    if (this.closedFlag) return;
    this.endRequested = true;
    while (this.queue.length > 0 && !this.closedFlag) {
      await new Promise<void>((resolve) => {
        const done = () => {
          this.socket.off('drain', done);
          this.socket.off('close', done);
          resolve();
        };
        this.socket.once('drain', done);
        this.socket.once('close', done);
      });
    }
    this.socket.end();
  }

  destroy(): void {
    this.socket.destroy();
  }

  private pump(): void {
    while (this.queue.length > 0 && !this.socket.writableNeedDrain && !this.closedFlag) {
      const item = this.queue.shift()!;
      if (item.token?.cancelled) {
        item.reject(new LinkError('Cancelled before it was sent'));
        continue;
      }
      const done = (e?: Error | null) => (e ? item.reject(new LinkError(`Write error: ${e.message}`)) : item.resolve());
      if (item.size <= COPY_BELOW) {
        // One buffer, one write: cheaper than gathering small pieces.
        this.socket.write(smallFrame(item.parts, item.size), done);
        continue;
      }
      const parts = frameParts(item.parts);
      const last = parts.length - 1;
      this.socket.cork();
      for (let i = 0; i < last; i++) this.socket.write(parts[i]!);
      this.socket.write(parts[last]!, done);
      this.socket.uncork();
    }
  }

  // Error packets and "RESET_CONFIRM" go ahead of the frames still queued here.
  private writeDirect(bytes: Buffer): void {
    if (this.closedFlag) return;
    this.socket.write(bytes);
  }

  private resetSends(cause: ResetCause): void {
    const given = this.queue;
    this.queue = [];
    for (const item of given) item.reject(new LinkError(CANCELLED_BY_RESET));
    this.handlers.reset(cause);
  }

  private onData(chunk: Buffer): void {
    for (const e of this.reader.push(chunk)) {
      switch (e.kind) {
        case 'frame':
          this.handlers.payload(e.payload);
          break;
        case 'damaged_frame':
          this.writeDirect(errorPacket(ErrorCode.MESSAGE_CRC_FAILED));
          this.handlers.notice({
            type: 'error_packet_sent',
            code: ErrorCode.MESSAGE_CRC_FAILED,
            name: 'MESSAGE_CRC_FAILED',
            detail: `Message CRC check failed: expected ${e.received}, got ${e.calculated}`,
          });
          this.handlers.damaged(e.payload);
          break;
        case 'length_crc_failed':
          this.writeDirect(errorPacket(ErrorCode.LENGTH_CRC_FAILED));
          this.handlers.notice({
            type: 'error_packet_sent',
            code: ErrorCode.LENGTH_CRC_FAILED,
            name: 'LENGTH_CRC_FAILED',
            detail: `Length header CRC check failed: expected ${e.received}, got ${e.calculated}`,
          });
          this.resetSends({ by: 'host', name: 'LENGTH_CRC_FAILED' });
          break;
        case 'invalid_length':
          // The service does the same: a packet, so that the peer confirms and neither end waits forever.
          this.writeDirect(errorPacket(ErrorCode.BUFFER_OVERFLOW));
          this.handlers.notice({
            type: 'error_packet_sent',
            code: ErrorCode.BUFFER_OVERFLOW,
            name: 'BUFFER_OVERFLOW',
            detail: `Invalid length header: ${e.length}`,
          });
          this.resetSends({ by: 'host', name: 'BUFFER_OVERFLOW' });
          break;
        case 'error_packet':
          this.handlers.notice({ type: 'error_packet_received', code: e.code, name: e.name });
          this.resetSends({ by: 'service', name: e.name });
          this.writeDirect(RESET_CONFIRM_BYTES);
          break;
        case 'reset_confirmed':
          this.handlers.notice({ type: 'reset_confirmed' });
          // Unasked (after our MESSAGE_CRC_FAILED) it tells that the service has reset: what it
          // had not yet sent us is gone.
          if (!e.waiting) this.handlers.reset({ by: 'host', name: 'MESSAGE_CRC_FAILED' });
          break;
        case 'protocol_ignored':
          this.handlers.notice({ type: 'dropped', detail: `protocol message of ${e.length} bytes ignored` });
          break;
        case 'non_protocol_dropped':
          this.handlers.notice({ type: 'dropped', detail: `${e.size} bytes dropped while waiting for RESET_CONFIRM` });
          break;
      }
      if (this.closedFlag) return;
    }
  }

  private onClose(): void {
    if (this.closedFlag) return;
    this.closedFlag = true;
    const given = this.queue;
    this.queue = [];
    const error = this.ended ?? new LinkError('Link closed');
    for (const item of given) item.reject(error);
    this.handlers.closed(this.ended);
  }
}

function smallFrame(parts: Buffer[], size: number): Buffer {
  const out = Buffer.allocUnsafe(size + 12);
  out.writeUInt32LE(size, 0);
  out.writeUInt32LE(crc32(out.subarray(0, 4)), 4);
  let at = 8;
  for (const p of parts) at += p.copy(out, at);
  out.writeUInt32LE(crc32(out.subarray(8, at)), at);
  return out;
}
