// Arguments and results of the service's methods and notifications.
import type { JsonValue } from './messages.js';

/** Options every call takes. */
export interface CallOptions {
  /** Reject with a TimeoutError when no reply came within this many milliseconds. */
  timeoutMs?: number;
  /** Reject with the signal's reason when it aborts; a late reply is dropped. */
  signal?: AbortSignal;
}

/** The result object many methods answer with. */
export interface ResultObject {
  success: boolean;
  message?: string;
  error?: string;
  [key: string]: JsonValue | undefined;
}

export interface QueueTask {
  task_id: number;
  text_content: string;
}

/** The playback queue's status, also the data of the playback notifications. */
export interface QueueStatus {
  current_task: number | null;
  queue_size: number;
  max_queue_size: number;
  tasks: QueueTask[];
}

export interface Device {
  device_id: string;
  name: string;
  index: number;
  max_output_channels: number;
}

/** Text and voice settings of `tts`, `ttsGenerate` and `play`. */
export interface SpeechRequest {
  text: string;
  /** Default "zh-CN-XiaoyiNeural". */
  voice?: string;
  /** Whole numbers; 0 by default. */
  speed?: number;
  volume?: number;
  pitch?: number;
}

/** `speak`'s request: `play`'s, and `open` for an entry whose text comes in later with `speakAppend`. */
export interface SpeakRequest extends SpeechRequest {
  /** Keeps the entry open: more text comes with `speakAppend` until `speakEnd` (or 60 s without text). */
  open?: boolean | null;
}

/** A word or sentence of synthesized speech and where it is heard, as `ttsMarks` answers it. */
export interface SpeechMark {
  type: 'word' | 'sentence';
  text: string;
  /** Milliseconds from the start of the audio. */
  offset_ms: number;
  duration_ms: number;
}

/** The data of `playback_boundary`: a mark of the entry now heard, its offset from the entry's start. */
export interface PlaybackBoundary extends SpeechMark {
  task_id: number;
}

/** The data of `speak_failed`: the entry's synthesis failed with the text `play` would have answered. */
export interface SpeakFailure {
  task_id: number;
  error: string;
}

/** A voice record: its fields are the speech service's own. */
export type Voice = { [key: string]: JsonValue };

/** Named filter options of `voices` (online: a record's key must equal the value; custom server: the query). */
export type VoiceFilter = { [key: string]: JsonValue };

export interface ChatRequest {
  user_id?: string;
  content?: string;
  system?: string;
  historyCount?: number;
  model?: string;
  max_tokens?: number;
  chatStart?: string;
  chatEnd?: string;
  temperature?: number;
  [key: string]: JsonValue | undefined;
}

export interface ChatResult extends ResultObject {
  content?: string;
}

export interface HistoryEntry {
  role: string;
  content: string;
  timestamp: number;
}

export interface UserHistory {
  user_id: string;
  messages: HistoryEntry;
}

export interface KeyDeriveRequest {
  input_key: string;
  /** Bytes of derived key; 32 by default. */
  key_length?: number;
}

export interface KeyDeriveResult extends ResultObject {
  /** Base64 of the masked key. */
  derived_key?: string;
}

export interface WebsocketStatus {
  state: 'disconnected' | 'connecting' | 'connected' | 'error';
  latency_ms: number;
  last_pong_time: number;
  auth_failed: boolean;
  reconnect_attempts: number;
  last_pong_elapsed?: number;
  [key: string]: JsonValue | undefined;
}

/** A back-end event forwarded as it came: a JSON object with "type". */
export type BackendEvent = { type?: string; [key: string]: JsonValue | undefined };
