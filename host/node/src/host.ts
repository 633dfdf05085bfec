// The RPC layer on the host's side: calls under request IDs of our own, replies matched in
// whatever order they come, the service's notifications as events, and our own events.
import { EventEmitter } from 'node:events';
import type { Socket } from 'node:net';
import { Link, LinkError, type LinkNotice, type ResetCause, type SendToken } from './link.js';
import { ErrorCode } from './frames.js';
import {
  ContentType,
  HEADER_SIZE,
  MessageType,
  binaryRequestHead,
  decodeMessage,
  errorText,
  header,
  idText,
  jsonRequest,
  newId,
  type Content,
  type JsonValue,
  type RpcMessage,
} from './messages.js';
import type { ServiceExit, ServiceProcess } from './process.js';
import type {
  BackendEvent,
  CallOptions,
  ChatRequest,
  ChatResult,
  Device,
  HistoryEntry,
  KeyDeriveRequest,
  KeyDeriveResult,
  QueueStatus,
  PlaybackBoundary,
  ResultObject,
  SpeakFailure,
  SpeakRequest,
  SpeechMark,
  SpeechRequest,
  UserHistory,
  Voice,
  VoiceFilter,
  WebsocketStatus,
} from './types.js';

export const GREETING = 'Hello, RPC Server!';

/** The service answered the call with its error reply; `message` is the service's text. */
export class ServiceError extends Error {
  override name = 'ServiceError';
  constructor(
    message: string,
    readonly method: string,
  ) {
    super(message);
  }
}

/** No reply came within the call's time limit. */
export class TimeoutError extends Error {
  override name = 'TimeoutError';
}

export interface ServiceHostEvents {
  playback_add: [status: QueueStatus];
  playback_start: [status: QueueStatus];
  playback_ended: [status: QueueStatus];
  playback_paused: [status: QueueStatus];
  playback_resumed: [status: QueueStatus];
  /** A word or sentence of a playing entry is heard now. */
  playback_boundary: [boundary: PlaybackBoundary];
  /** A `speak` entry's synthesis failed; `playback_ended` comes too. */
  speak_failed: [failure: SpeakFailure];
  websocket_event: [event: BackendEvent];
  /** Every notification, also those of names not listed here. */
  notification: [name: string, data: JsonValue];
  /** The service's greeting, "Hello, RPC Server!". */
  greeting: [text: string];
  /** Any other EVENT from the service. */
  event: [message: RpcMessage];
  /** The link was reset: calls in flight were rejected, their requests or replies may be lost. */
  reset: [cause: ResetCause];
  /** Error packets, confirmations and dropped bytes, for logs. */
  link: [notice: LinkNotice];
  /** A console line of a service process this host started. */
  line: [line: string, stream: 'stdout' | 'stderr'];
  /** The link has ended; `error` when it ended on a socket error. */
  close: [error: Error | undefined];
}

export interface ServiceHostOptions {
  /** Time limit for calls made without one of their own; none by default. */
  defaultTimeoutMs?: number;
}

interface PendingCall {
  method: string;
  resolve: (value: unknown) => void;
  reject: (e: Error) => void;
}

/**
 * The host's end of one link to the service. Make one with `startService` or
 * `HostEndpoint.accept`; a connected socket of your own also does.
 */
export class ServiceHost extends EventEmitter<ServiceHostEvents> {
  readonly link: Link;
  /** The service process, when this host started it. */
  process: ServiceProcess | undefined;
  private readonly pending = new Map<string, PendingCall>();
  private readonly defaultTimeoutMs: number | undefined;
  private greetingText: string | undefined;
  private readonly closedPromise: Promise<void>;
  private onClosed: (() => void) | undefined;
  private closing: Promise<ServiceExit | undefined> | undefined;
  /** Run once the link is closed (the endpoint that accepted us, when we own it). */
  private cleanups: (() => Promise<void> | void)[] = [];

  constructor(socket: Socket, options: ServiceHostOptions = {}) {
    super();
    this.defaultTimeoutMs = options.defaultTimeoutMs;
    this.closedPromise = new Promise((resolve) => (this.onClosed = resolve));
    this.link = new Link(socket, {
      payload: (p) => this.onPayload(p),
      damaged: (p) => this.onDamaged(p),
      reset: (cause) => this.onReset(cause),
      notice: (n) => this.emit('link', n),
      closed: (e) => this.onLinkClosed(e),
    });
  }

  /** The greeting, once it has come. */
  get greeting(): string | undefined {
    return this.greetingText;
  }
  get closed(): boolean {
    return this.link.closed;
  }
  /** Resolves when the link has ended, from either side. */
  whenClosed(): Promise<void> {
    return this.closedPromise;
  }
  /** Calls awaiting their reply. */
  get inFlight(): number {
    return this.pending.size;
  }

  /** @internal */
  addCleanup(fn: () => Promise<void> | void): void {
    this.cleanups.push(fn);
  }

  // ---- calls ----

  /** Calls `method` with positional params (any non-array value is the one argument). */
  call<T = unknown>(method: string, params: unknown = [], options?: CallOptions): Promise<T> {
    const id = newId();
    return this.request<T>(method, id, [header(MessageType.REQUEST, ContentType.JSON, id), jsonRequest(method, params)], options);
  }

  /**
   * A binary request: the handler gets `data` followed by `params`. The data is framed as it
   * is, never copied or encoded.
   */
  callBinary<T = unknown>(method: string, data: Uint8Array, params: readonly unknown[] = [], options?: CallOptions): Promise<T> {
    const id = newId();
    const parts = [header(MessageType.REQUEST, ContentType.BINARY, id), binaryRequestHead(method, params), asBuffer(data)];
    return this.request<T>(method, id, parts, options);
  }

  private request<T>(method: string, id: Buffer, parts: Buffer[], options: CallOptions = {}): Promise<T> {
    const signal = options.signal;
    if (signal?.aborted) return Promise.reject(signal.reason);
    if (this.link.closed || this.closing) return Promise.reject(new LinkError('Link closed'));
    const key = idText(id);
    const timeoutMs = options.timeoutMs ?? this.defaultTimeoutMs;
    return new Promise<T>((resolve, reject) => {
      const token: SendToken = { cancelled: false };
      let timer: NodeJS.Timeout | undefined;
      const onAbort = () => finish(() => reject(signal!.reason));
      const finish = (settle: () => void) => {
        if (token.cancelled) return;
        token.cancelled = true; // a frame still queued never leaves
        this.pending.delete(key);
        if (timer) clearTimeout(timer);
        signal?.removeEventListener('abort', onAbort);
        settle();
      };
      this.pending.set(key, {
        method,
        resolve: (v) => finish(() => resolve(v as T)),
        reject: (e) => finish(() => reject(e)),
      });
      if (timeoutMs !== undefined) {
        timer = setTimeout(() => finish(() => reject(new TimeoutError(`${method}: no reply within ${timeoutMs} ms`))), timeoutMs);
      }
      signal?.addEventListener('abort', onAbort, { once: true });
      this.link.send(parts, token).catch((e: Error) => finish(() => reject(e)));
    });
  }

  // ---- the method table ----

  /** Chat with the back-end: a result object, `success` false when the call failed. */
  chat(request: ChatRequest, options?: CallOptions): Promise<ChatResult> {
    return this.call('chat', [request], options);
  }
  clearHistory(userId: string, options?: CallOptions): Promise<null> {
    return this.call('clearHistory', [userId], options);
  }
  /** Removes users whose last entry is older than `seconds` (3600 when omitted). */
  cleanupInactiveUsers(seconds?: number, options?: CallOptions): Promise<null> {
    return this.call('cleanupInactiveUsers', seconds === undefined ? [] : [seconds], options);
  }
  getAllHistory(options?: CallOptions): Promise<UserHistory[]> {
    return this.call('getAllHistory', [], options);
  }
  getHistory(userId: string, options?: CallOptions): Promise<HistoryEntry[]> {
    return this.call('getHistory', [userId], options);
  }
  keyDeriveSha512(request: KeyDeriveRequest, options?: CallOptions): Promise<KeyDeriveResult> {
    return this.call('keyDeriveSha512', [request], options);
  }
  /** `null` or "" sends no Authorization header. */
  connectWebsocket(token: string | null, options?: CallOptions): Promise<ResultObject> {
    return this.call('connectWebsocket', [token], options);
  }
  disconnectWebsocket(shouldReconnect?: boolean, options?: CallOptions): Promise<ResultObject> {
    return this.call('disconnectWebsocket', shouldReconnect === undefined ? [] : [shouldReconnect], options);
  }
  getWebsocketStatus(options?: CallOptions): Promise<WebsocketStatus> {
    return this.call('getWebsocketStatus', [], options);
  }
  /** The voice list, filtered by the named options when given. */
  voices(filter?: VoiceFilter, options?: CallOptions): Promise<Voice[]> {
    return this.call('voices', filter === undefined ? [] : [filter], options);
  }
  /** Synthesizes and queues the audio; resolves with the audio bytes. */
  tts(request: SpeechRequest, options?: CallOptions): Promise<Buffer> {
    return this.call('tts', [request], options);
  }
  /** Synthesizes without queueing; resolves with the audio bytes. */
  ttsGenerate(request: SpeechRequest, options?: CallOptions): Promise<Buffer> {
    return this.call('ttsGenerate', [request], options);
  }
  /** Synthesizes and queues; the new task ID, or null when the queue is full. */
  play(request: SpeechRequest, options?: CallOptions): Promise<number | null> {
    return this.call('play', [request], options);
  }
  /**
   * Queues the text's speech at once, to play as it is synthesized; the new task ID, or null
   * when the queue is full. With `open: true` the entry takes more text from `speakAppend`.
   */
  speak(request: SpeakRequest, options?: CallOptions): Promise<number | null> {
    return this.call('speak', [request], options);
  }
  /** Adds text to an open `speak` entry: true while it is open, false otherwise. */
  speakAppend(taskId: number, text: string, options?: CallOptions): Promise<boolean> {
    return this.call('speakAppend', [taskId, text], options);
  }
  /** Closes an open `speak` entry: true when it was open. */
  speakEnd(taskId: number, options?: CallOptions): Promise<boolean> {
    return this.call('speakEnd', [taskId], options);
  }
  /** The word and sentence marks of the synthesis (from the speech cache, or synthesizing it). */
  ttsMarks(request: SpeechRequest, options?: CallOptions): Promise<SpeechMark[]> {
    return this.call('ttsMarks', [request], options);
  }
  /**
   * Queues encoded audio (WAV, MP3, FLAC, Ogg): a data URI or bare Base64, or the bytes
   * themselves, sent as Base64. The new task ID, or null when the queue is full.
   */
  playBase64(audio: string | Uint8Array, label?: string, options?: CallOptions): Promise<number | null> {
    const text = typeof audio === 'string' ? audio : asBuffer(audio).toString('base64');
    return this.call('playBase64', label === undefined ? [text] : [text, label], options);
  }
  listDevices(options?: CallOptions): Promise<Device[]> {
    return this.call('listDevices', [], options);
  }
  /** The chosen device's ID, or null for the system's default output. */
  getDevice(options?: CallOptions): Promise<string | null> {
    return this.call('getDevice', [], options);
  }
  /** Chooses a listed device (null: the default output); false for an unknown ID. */
  setDevice(deviceId: string | null, options?: CallOptions): Promise<boolean> {
    return this.call('setDevice', [deviceId], options);
  }
  refreshDevices(options?: CallOptions): Promise<null> {
    return this.call('refreshDevices', [], options);
  }
  validDevice(deviceId: string, options?: CallOptions): Promise<boolean> {
    return this.call('validDevice', [deviceId], options);
  }
  status(options?: CallOptions): Promise<QueueStatus> {
    return this.call('status', [], options);
  }
  /** True when the task was queued and is removed. */
  cancel(taskId: number, options?: CallOptions): Promise<boolean> {
    return this.call('cancel', [taskId], options);
  }
  /** True when an entry was playing and is now paused. */
  pause(options?: CallOptions): Promise<boolean> {
    return this.call('pause', [], options);
  }
  /** True when a paused entry goes on. */
  resume(options?: CallOptions): Promise<boolean> {
    return this.call('resume', [], options);
  }
  /** Stops the current playback and empties the queue. */
  clearQueue(options?: CallOptions): Promise<null> {
    return this.call('clearQueue', [], options);
  }
  getQueueCount(options?: CallOptions): Promise<number> {
    return this.call('getQueueCount', [], options);
  }
  setMaxQueueSize(size: number, options?: CallOptions): Promise<null> {
    return this.call('setMaxQueueSize', [size], options);
  }
  /** Answers after 60 seconds with `success` false: for trying time limits. */
  simulateTimeout(argument: JsonValue = null, options?: CallOptions): Promise<ResultObject> {
    return this.call('simulateTimeout', [argument], options);
  }

  // ---- our own events ----

  sendText(text: string): Promise<void> {
    return this.sendEvent(ContentType.TEXT, Buffer.from(text, 'utf8'));
  }
  sendJson(value: unknown): Promise<void> {
    return this.sendEvent(ContentType.JSON, Buffer.from(JSON.stringify(value), 'utf8'));
  }
  sendBinary(data: Uint8Array): Promise<void> {
    return this.sendEvent(ContentType.BINARY, asBuffer(data));
  }
  /**
   * Pushes encoded audio (WAV, MP3, FLAC, Ogg) for playback; the service queues it with the
   * label "音频数据流" and reports it with `playback_add`. Resolves once it has been written.
   */
  sendAudio(audio: Uint8Array): Promise<void> {
    return this.sendBinary(audio);
  }

  private sendEvent(contentType: number, content: Buffer): Promise<void> {
    if (this.closing) return Promise.reject(new LinkError('Link closed'));
    return this.link.send([header(MessageType.EVENT, contentType, newId()), content]);
  }

  /** Bytes straight to the socket, outside any frame: for diagnostics and tests. */
  writeRaw(bytes: Uint8Array): Promise<void> {
    return this.link.writeRaw(bytes);
  }

  /** Sends an error packet and waits for the service's "RESET_CONFIRM" (both ends start clean). */
  requestReset(code: number = ErrorCode.LENGTH_CRC_FAILED): void {
    this.link.requestReset(code);
  }

  // ---- closing ----

  /**
   * Ends the link once what is queued has been written; the service then exits. Calls still
   * awaiting a reply are rejected. Resolves with the service's exit when this host started it.
   */
  close(options: { timeoutMs?: number } = {}): Promise<ServiceExit | undefined> {
    this.closing ??= this.closeNow(options.timeoutMs ?? 10000);
    return this.closing;
  }

  private async closeNow(timeoutMs: number): Promise<ServiceExit | undefined> {
    const deadline = Date.now() + timeoutMs;
    // Writing what is queued may stall on a service that has stopped reading: the deadline holds.
    await Promise.race([this.link.end(), delay(timeoutMs)]);
    this.failPending(new LinkError('Link closed before the reply'));
    let exit: ServiceExit | undefined;
    if (this.process) {
      exit = await Promise.race([this.process.exited, delay(Math.max(0, deadline - Date.now()))]);
      if (!exit) {
        this.process.kill('SIGKILL');
        exit = await this.process.exited;
      }
    }
    if (!this.link.closed) {
      await Promise.race([this.closedPromise, delay(Math.max(0, deadline - Date.now()))]);
      this.link.destroy();
    }
    await this.closedPromise;
    return exit;
  }

  // ---- receiving ----

  private onPayload(payload: Buffer): void {
    const m = decodeMessage(payload);
    if (!m) {
      this.emit('link', { type: 'dropped', detail: `undecodable message of ${payload.length} bytes` });
      return;
    }
    switch (m.type) {
      case MessageType.RESPONSE:
        return this.onResponse(m);
      case MessageType.EVENT:
        return this.onEvent(m);
      default:
        this.emit('link', { type: 'dropped', detail: `message of type ${m.type} from the service` });
    }
  }

  private onResponse(m: RpcMessage): void {
    const call = this.pending.get(m.id);
    if (!call) return; // given up (timed out, aborted) or never ours
    const error = m.contentType === ContentType.JSON ? errorText(m.content) : undefined;
    if (error !== undefined) call.reject(new ServiceError(error, call.method));
    else call.resolve(m.content);
  }

  private onEvent(m: RpcMessage): void {
    const c = m.content;
    if (m.contentType === ContentType.JSON && isNotification(c)) {
      if (NOTIFICATIONS.has(c.event)) {
        (this.emit as (name: string, ...args: unknown[]) => boolean)(c.event, c.data);
      }
      this.emit('notification', c.event, c.data as JsonValue);
      return;
    }
    if (m.contentType === ContentType.TEXT && c === GREETING && this.greetingText === undefined) {
      this.greetingText = c;
      this.emit('greeting', c);
      return;
    }
    this.emit('event', m);
  }

  private onDamaged(payload: Buffer): void {
    // A reply we cannot trust: its call fails rather than resolve with damaged content.
    if (payload.length < HEADER_SIZE || payload[0] !== MessageType.RESPONSE) return;
    const call = this.pending.get(idText(payload.subarray(2, 18)));
    call?.reject(new LinkError(`The reply to ${call.method} was damaged on the link (CRC mismatch)`));
  }

  private onReset(cause: ResetCause): void {
    const where = cause.by === 'service' ? 'reported by the service' : 'in what the service sent';
    this.failPending(new LinkError(`Link reset (${cause.name} ${where}): the request or its reply may have been lost`));
    this.emit('reset', cause);
  }

  private failPending(e: Error): void {
    for (const call of [...this.pending.values()]) call.reject(e);
  }

  private onLinkClosed(error: Error | undefined): void {
    this.failPending(error ?? new LinkError('Link closed before the reply'));
    const cleanups = this.cleanups;
    this.cleanups = [];
    void Promise.allSettled(cleanups.map((f) => f())).then(() => {
      this.emit('close', error);
      this.onClosed?.();
    });
  }
}

const NOTIFICATIONS = new Set([
  'playback_add',
  'playback_start',
  'playback_ended',
  'playback_paused',
  'playback_resumed',
  'playback_boundary',
  'speak_failed',
  'websocket_event',
]);

function isNotification(c: Content): c is { event: string; data: JsonValue } {
  return typeof c === 'object' && c !== null && !Array.isArray(c) && !Buffer.isBuffer(c) && typeof (c as { event?: unknown }).event === 'string';
}

function asBuffer(data: Uint8Array): Buffer {
  return Buffer.isBuffer(data) ? data : Buffer.from(data.buffer, data.byteOffset, data.byteLength);
}

function delay(ms: number): Promise<undefined> {
  return new Promise((resolve) => setTimeout(() => resolve(undefined), ms).unref());
}
