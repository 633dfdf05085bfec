// RPC messages: an 18-byte header (message type, content type, request ID) and the content.
import { randomFillSync } from 'node:crypto';

export const HEADER_SIZE = 18;

export const MessageType = { REQUEST: 0, RESPONSE: 1, EVENT: 2 } as const;
export type MessageType = (typeof MessageType)[keyof typeof MessageType];

export const ContentType = { TEXT: 0, JSON: 1, BINARY: 2 } as const;
export type ContentType = (typeof ContentType)[keyof typeof ContentType];

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };

/** Decoded content: TEXT gives a string (bytes when not valid UTF-8), JSON a value, BINARY bytes. */
export type Content = string | Buffer | JsonValue;

export interface RpcMessage {
  type: number;
  contentType: number;
  /** The request ID as the canonical lower-case UUID text. */
  id: string;
  content: Content;
}

// Random bytes for IDs are drawn a pool at a time: one system call per 256 IDs.
const pool = Buffer.allocUnsafe(16 * 256);
let poolAt = pool.length;

/** A fresh random (version 4) request ID. */
export function newId(): Buffer {
  if (poolAt === pool.length) {
    randomFillSync(pool);
    poolAt = 0;
  }
  const id = Buffer.from(pool.subarray(poolAt, poolAt + 16));
  poolAt += 16;
  id[6] = (id[6]! & 0x0f) | 0x40;
  id[8] = (id[8]! & 0x3f) | 0x80;
  return id;
}

export function idBytes(id: string): Buffer {
  const hex = id.replace(/-/g, '');
  if (!/^[0-9a-fA-F]{32}$/.test(hex)) throw new TypeError(`Not a UUID: ${id}`);
  return Buffer.from(hex, 'hex');
}

export function idText(bytes: Uint8Array): string {
  const h = Buffer.from(bytes.buffer, bytes.byteOffset, 16).toString('hex');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

export function header(type: number, contentType: number, id: Uint8Array): Buffer {
  const h = Buffer.allocUnsafe(HEADER_SIZE);
  h[0] = type;
  h[1] = contentType;
  h.set(id.subarray(0, 16), 2);
  return h;
}

/** Content of a JSON request. */
export function jsonRequest(method: string, params: unknown): Buffer {
  return Buffer.from(JSON.stringify({ method, params }), 'utf8');
}

/**
 * The front of a binary request (u32 BE method length, method, u32 BE params length, params as
 * a JSON array); the data follows it unchanged.
 */
export function binaryRequestHead(method: string, params: readonly unknown[]): Buffer {
  const m = Buffer.from(method, 'utf8');
  const p = Buffer.from(JSON.stringify(params), 'utf8');
  const out = Buffer.allocUnsafe(8 + m.length + p.length);
  out.writeUInt32BE(m.length, 0);
  m.copy(out, 4);
  out.writeUInt32BE(p.length, 4 + m.length);
  p.copy(out, 8 + m.length);
  return out;
}

// A byte order mark is kept: TEXT content is the text as sent, and JSON with one is not JSON.
const utf8 = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });

/** Decodes one payload; undefined for what the protocol drops (too short, bad JSON, unknown content type). */
export function decodeMessage(payload: Buffer): RpcMessage | undefined {
  if (payload.length < HEADER_SIZE) return undefined;
  const type = payload[0]!;
  const contentType = payload[1]!;
  const id = idText(payload.subarray(2, 18));
  const body = payload.subarray(HEADER_SIZE);
  let content: Content;
  switch (contentType) {
    case ContentType.TEXT:
      try {
        content = utf8.decode(body);
      } catch {
        content = body;
      }
      break;
    case ContentType.JSON:
      try {
        content = JSON.parse(utf8.decode(body)) as JsonValue;
      } catch {
        return undefined;
      }
      break;
    case ContentType.BINARY:
      content = body;
      break;
    default:
      return undefined;
  }
  return { type, contentType, id, content };
}

/** Whether a reply is the error reply {"error": text} rather than a result. */
export function errorText(content: Content): string | undefined {
  if (content === null || typeof content !== 'object' || Array.isArray(content) || Buffer.isBuffer(content)) return undefined;
  const keys = Object.keys(content);
  if (keys.length !== 1 || keys[0] !== 'error') return undefined;
  const e = (content as { error: unknown }).error;
  return typeof e === 'string' ? e : undefined;
}
