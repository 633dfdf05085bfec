// Speech that plays as it arrives, through the package against the real service and the offline
// speech server: speak and its events, marks shared with the cache, an open entry fed in pieces,
// pause and resume, a synthesis that fails.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { ServiceError, type PlaybackBoundary, type QueueStatus, type ServiceHost, type SpeakFailure, type SpeechMark } from 'native-service-host';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { next, noService, start, startSpeechServer, withTimeout, WAIT, type Started } from './support.js';

const VOICE = 'en-us';

interface Recorded {
  names: string[];
  data: Map<string, unknown[]>;
  /** Resolves once a notification `name` has come (before the call too). */
  waitFor(name: string): Promise<void>;
  stop(): void;
}

/** Notifications by name, in arrival order, from the moment it is made. */
function record(host: ServiceHost): Recorded {
  const names: string[] = [];
  const data = new Map<string, unknown[]>();
  let waiters: { name: string; resolve: () => void }[] = [];
  const listener = (name: string, d: unknown) => {
    names.push(name);
    data.set(name, [...(data.get(name) ?? []), d]);
    waiters = waiters.filter((w) => w.name !== name || (w.resolve(), false));
  };
  host.on('notification', listener);
  return {
    names,
    data,
    waitFor: (name) =>
      names.includes(name)
        ? Promise.resolve()
        : withTimeout(new Promise<void>((resolve) => waiters.push({ name, resolve })), WAIT, `no ${name}: got ${names.join(', ')}`),
    stop: () => host.off('notification', listener),
  };
}

describe('speech as it arrives', { skip: noService }, async () => {
  const speech = noService ? undefined : await startSpeechServer();
  let s: Started;
  let host: ServiceHost;

  before(async () => {
    if (!speech) return;
    s = await start({ env: { ENABLED_CUSTOM_TTS: 'true', TTS_BASE_URL: speech.url } });
    host = s.host;
  });
  after(async () => {
    await s?.stop();
    speech?.child.kill();
  });

  test('speak: the task ID, then add, start, each word as it is heard, ended; ttsMarks and ttsGenerate find what it stored', { skip: !speech && 'no speech_server beside the service' }, async () => {
    const request = { text: 'Every word of this sentence is heard in turn. Then a second sentence follows.', voice: VOICE };
    const seen = record(host);
    const boundaries: PlaybackBoundary[] = [];
    const onBoundary = (b: PlaybackBoundary) => boundaries.push(b);
    host.on('playback_boundary', onBoundary);
    const id = await host.speak(request);
    assert.equal(typeof id, 'number');
    await seen.waitFor('playback_ended');
    host.off('playback_boundary', onBoundary);
    seen.stop();

    const order = seen.names.filter((n) => n !== 'playback_boundary');
    assert.deepEqual(order, ['playback_add', 'playback_start', 'playback_ended']);
    assert.deepEqual((seen.data.get('playback_add')![0] as QueueStatus).tasks, [{ task_id: id, text_content: request.text }]);
    assert.ok(boundaries.length >= 10, `word and sentence events: ${JSON.stringify(boundaries)}`);
    assert.deepEqual(boundaries, seen.data.get('playback_boundary'), 'the typed event carries the notification as it came');
    for (const b of boundaries) {
      assert.equal(b.task_id, id);
      assert.ok(b.type === 'word' || b.type === 'sentence', b.type);
      assert.ok(Number.isInteger(b.offset_ms) && Number.isInteger(b.duration_ms) && b.offset_ms >= 0, JSON.stringify(b));
    }
    const words = boundaries.filter((b) => b.type === 'word');
    assert.deepEqual(
      words.map((w) => w.text.replace(/[^A-Za-z]/g, '')).filter((w) => w),
      request.text.split(/\s+/).map((w) => w.replace(/[^A-Za-z]/g, '')),
    );
    assert.deepEqual(
      words.map((w) => w.offset_ms),
      [...words.map((w) => w.offset_ms)].sort((a, b) => a - b),
      'heard in order',
    );

    // The whole synthesis was stored: its marks are those the entry played, and tts hits it.
    const marks: SpeechMark[] = await host.ttsMarks(request);
    assert.deepEqual(
      marks,
      boundaries.map(({ task_id: _, ...m }) => m),
    );
    const cache = () => readdirSync(join(s.sandbox.dir, 'tts_cache')).sort();
    const stored = cache();
    const audio = await host.ttsGenerate(request);
    assert.equal(audio.subarray(0, 4).toString(), 'RIFF');
    assert.deepEqual(cache(), stored, 'a cache hit adds no entry');
  });

  test('an open entry fed in pieces: appended text is spoken, ended by speakEnd; then both answer false', { skip: !speech && 'no speech_server beside the service' }, async () => {
    const seen = record(host);
    const id = await host.speak({ text: '', voice: VOICE, open: true });
    assert.equal(typeof id, 'number');
    await seen.waitFor('playback_start');
    assert.equal(await host.speakAppend(id!, 'The first sentence arrives'), true);
    assert.equal(await host.speakAppend(id!, ' in two pieces. And here is'), true);
    assert.equal(await host.speakAppend(id!, ' the second one.'), true);
    assert.equal(await host.speakEnd(id!), true);
    await seen.waitFor('playback_ended');
    seen.stop();
    assert.equal(await host.speakAppend(id!, 'too late'), false);
    assert.equal(await host.speakEnd(id!), false);
    assert.equal(await host.speakAppend(987654, 'nobody'), false);
    const words = (seen.data.get('playback_boundary') ?? []) as PlaybackBoundary[];
    assert.deepEqual(
      words.filter((w) => w.type === 'word').map((w) => w.text.replace(/[^A-Za-z]/g, '')),
      'The first sentence arrives in two pieces And here is the second one'.split(' '),
    );
    assert.deepEqual(seen.names.filter((n) => n !== 'playback_boundary'), ['playback_add', 'playback_start', 'playback_ended']);
  });

  test('pause and resume: true with their events while an entry plays, false otherwise', { skip: !speech && 'no speech_server beside the service' }, async () => {
    assert.equal(await host.pause(), false, 'nothing plays');
    assert.equal(await host.resume(), false, 'nothing is paused');
    // An open entry holds the queue while it waits for text: it is playing, silently.
    const seen = record(host);
    const id = await host.speak({ text: 'Paused.', voice: VOICE, open: true });
    await seen.waitFor('playback_start');
    const paused = next<[QueueStatus]>(host, 'playback_paused');
    assert.equal(await host.pause(), true);
    const [status] = await paused;
    assert.equal(status.current_task, id);
    assert.equal(await host.pause(), false, 'already paused');
    assert.equal(await host.speakAppend(id!, ' And resumed.'), true, 'text still comes in while paused');
    const resumed = next<[QueueStatus]>(host, 'playback_resumed');
    assert.equal(await host.resume(), true);
    assert.equal((await resumed)[0].current_task, id);
    assert.equal(await host.resume(), false);
    await host.speakEnd(id!);
    await seen.waitFor('playback_ended');
    seen.stop();
  });

  test("speak's errors are play's; a queue that is full answers null", { skip: !speech && 'no speech_server beside the service' }, async () => {
    const errors: [() => Promise<unknown>, string | RegExp][] = [
      [() => host.speak({ text: '' }), 'Text cannot be empty.'],
      [() => host.call('speak', [{ text: 'x', open: 'yes' }]), /^TypeError error: /],
      [() => host.call('speakAppend', ['one', 'x']), /^TypeError error: /],
      [() => host.call('speakEnd', []), /^TypeError error: /],
      [() => host.ttsMarks({ text: '' }), 'The text content cannot be empty.'],
    ];
    for (const [call, text] of errors) {
      await assert.rejects(call(), (e: unknown) => {
        assert.ok(e instanceof ServiceError, String(e));
        if (typeof text === 'string') assert.equal(e.message, text);
        else assert.match(e.message, text);
        return true;
      });
    }
    await host.setMaxQueueSize(1);
    const holder = await host.speak({ text: '', voice: VOICE, open: true });
    assert.equal(await host.speak({ text: 'No room.', voice: VOICE }), null);
    await host.clearQueue();
    await host.setMaxQueueSize(20);
    assert.equal(await host.speakAppend(holder!, 'cleared'), false);
  });
});

describe('a speech server that is not there', { skip: noService }, () => {
  let s: Started;
  before(async () => {
    s = await start({ env: { ENABLED_CUSTOM_TTS: 'true', TTS_BASE_URL: 'http://127.0.0.1:9' } });
  });
  after(async () => s?.stop());

  test('speak is queued, then speak_failed with the text play answers, and the entry ends', async () => {
    const request = { text: 'Nobody synthesizes this.' };
    const playError = await s.host.play(request).then(
      () => undefined,
      (e: Error) => e.message,
    );
    assert.ok(playError, 'play fails');
    const seen = record(s.host);
    const failed = next<[SpeakFailure]>(s.host, 'speak_failed');
    const id = await s.host.speak(request);
    assert.equal(typeof id, 'number');
    const [failure] = await failed;
    assert.deepEqual(failure, { task_id: id, error: playError });
    await seen.waitFor('playback_ended');
    seen.stop();
    assert.equal(seen.names.includes('playback_boundary'), false);
  });
});
