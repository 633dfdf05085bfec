// Calls through the package against the real service: every method of the table, the kinds of
// request and reply, concurrent calls, time limits and aborts, 20 MiB requests.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { LinkError, MAX_SEND_PAYLOAD, ServiceError, TimeoutError, type ServiceHost } from 'native-service-host';
import { noService, start, startSpeechServer, type Started } from './support.js';

describe('calls', { skip: noService }, () => {
  let s: Started;
  let host: ServiceHost;
  let speech: Awaited<ReturnType<typeof startSpeechServer>>;

  before(async () => {
    speech = await startSpeechServer();
    const env: NodeJS.ProcessEnv = { WS_SERVER_HOST: '127.0.0.1:9' }; // nothing listens there
    if (speech) Object.assign(env, { ENABLED_CUSTOM_TTS: 'true', TTS_BASE_URL: speech.url });
    s = await start({ env });
    host = s.host;
  });
  after(async () => {
    await s?.stop();
    speech?.child.kill();
  });

  test('the greeting came before start resolved', () => {
    assert.equal(host.greeting, 'Hello, RPC Server!');
  });

  test('each method of the table, with its arguments and the kind of its result', async (t) => {
    const isResult = (r: unknown) => typeof r === 'object' && r !== null && typeof (r as { success?: unknown }).success === 'boolean';
    // The back-end is not there: its methods answer result objects with success false.
    const rows: [string, () => Promise<unknown>, (r: unknown) => void][] = [
      ['status', () => host.status(), (r) => assert.deepEqual(r, { current_task: null, queue_size: 0, max_queue_size: 20, tasks: [] })],
      ['getQueueCount', () => host.getQueueCount(), (r) => assert.equal(r, 0)],
      ['setMaxQueueSize', () => host.setMaxQueueSize(5), (r) => assert.equal(r, null)],
      ['cancel', () => host.cancel(12345), (r) => assert.equal(r, false)],
      ['clearQueue', () => host.clearQueue(), (r) => assert.equal(r, null)],
      ['listDevices', () => host.listDevices(), (r) => assert.ok(Array.isArray(r))],
      ['getDevice', () => host.getDevice(), (r) => assert.equal(r, null)],
      ['setDevice', () => host.setDevice('0000000000000000'), (r) => assert.equal(r, false)],
      ['validDevice', () => host.validDevice('0000000000000000'), (r) => assert.equal(r, false)],
      ['refreshDevices', () => host.refreshDevices(), (r) => assert.equal(r, null)],
      ['getHistory', () => host.getHistory('nobody'), (r) => assert.deepEqual(r, [])],
      ['getAllHistory', () => host.getAllHistory(), (r) => assert.deepEqual(r, [])],
      ['clearHistory', () => host.clearHistory('nobody'), (r) => assert.equal(r, null)],
      ['cleanupInactiveUsers', () => host.cleanupInactiveUsers(), (r) => assert.equal(r, null)],
      ['getWebsocketStatus', () => host.getWebsocketStatus(), (r) => assert.equal((r as { state: string }).state, 'disconnected')],
      ['chat', () => host.chat({ user_id: 'me', content: 'hello' }), (r) => assert.ok(isResult(r) && !(r as { success: boolean }).success)],
      ['keyDeriveSha512', () => host.keyDeriveSha512({ input_key: 'k' }), (r) => assert.ok(isResult(r) && !(r as { success: boolean }).success)],
      ['connectWebsocket', () => host.connectWebsocket('token'), (r) => assert.ok(isResult(r) && !(r as { success: boolean }).success)],
      ['disconnectWebsocket', () => host.disconnectWebsocket(), (r) => assert.deepEqual(r, { success: true, message: 'Disconnected' })],
      ['playBase64', () => host.playBase64(Buffer.alloc(0), 'empty entry'), (r) => assert.equal(typeof r, 'number')],
    ];
    const sentence = { text: 'The host library speaks.', voice: 'en-us' };
    if (speech) {
      let audio: Buffer | undefined;
      rows.push(
        ['voices', () => host.voices({ language: 'en' }), (r) => assert.ok(Array.isArray(r) && r.length > 3)],
        ['ttsGenerate', () => host.ttsGenerate(sentence), (r) => {
          assert.ok(Buffer.isBuffer(r) && r.subarray(0, 4).toString() === 'RIFF');
          audio = r;
        }],
        ['tts', () => host.tts(sentence), (r) => assert.deepEqual(r, audio)], // from the speech cache
        ['play', () => host.play(sentence), (r) => assert.equal(typeof r, 'number')],
      );
    } else {
      t.diagnostic('no speech_server beside the service: voices, tts, ttsGenerate and play are only called for their errors');
      rows.push(
        ['tts', () => host.tts({ text: '' }).catch((e: Error) => e.message), (r) => assert.equal(r, 'The text content cannot be empty.')],
        ['ttsGenerate', () => host.ttsGenerate({ text: '' }).catch((e: Error) => e.message), (r) => assert.equal(r, 'The text content cannot be empty.')],
        ['play', () => host.play({ text: '' }).catch((e: Error) => e.message), (r) => assert.equal(r, 'Text cannot be empty.')],
      );
    }
    // simulateTimeout takes 60 s: sent here, abandoned under its own time limit below.
    rows.push(['simulateTimeout', () => host.simulateTimeout(1, { timeoutMs: 50 }).catch((e: Error) => e.name), (r) => assert.equal(r, 'TimeoutError')]);
    const names = new Set(rows.map((r) => r[0]));
    assert.equal(names.size, speech ? 25 : 24); // voices needs a speech server
    for (const [name, invoke, check] of rows) {
      const result = await invoke();
      try {
        check(result);
      } catch (e) {
        throw new Error(`${name}: ${JSON.stringify(result)?.slice(0, 200)}: ${(e as Error).message}`);
      }
    }
    await host.clearQueue();
  });

  test('replies of every content type, and the service errors as rejections with its text', async () => {
    // TEXT: the chosen device's ID (when the machine lists any device).
    const devices = await host.listDevices();
    if (devices.length > 0) {
      assert.equal(await host.setDevice(devices[0]!.device_id), true);
      assert.equal(await host.getDevice(), devices[0]!.device_id);
      await host.setDevice(null);
    }
    // Params that are not an array are the one argument.
    assert.equal(await host.call('getQueueCount'), 0);
    assert.equal(await host.call('cancel', 7), false);

    const errors: [Promise<unknown>, string | RegExp][] = [
      [host.call('noSuchMethod', []), 'Method not found: noSuchMethod'],
      [host.call('getQueueCount', [1, 2]), /^TypeError error: /],
      [host.setMaxQueueSize(0), 'Max queue size must be a positive integer.'],
      [host.callBinary('noSuchBinary', Buffer.from('data')), 'Method not found: noSuchBinary'],
      [host.playBase64('data:audio/WAV;base64,AAAA'), '不支持的音频格式: WAV'],
    ];
    for (const [p, text] of errors) {
      await assert.rejects(p, (e: unknown) => {
        assert.ok(e instanceof ServiceError);
        if (typeof text === 'string') assert.equal(e.message, text);
        else assert.match(e.message, text);
        return true;
      });
    }
  });

  test('concurrent calls: each reply reaches its own call, in the order they finish', async () => {
    const n = 300;
    const results = await Promise.allSettled(Array.from({ length: n }, (_, i) => host.call(`m${i}`, [i])));
    results.forEach((r, i) => {
      assert.equal(r.status, 'rejected');
      assert.equal((r as PromiseRejectedResult).reason.message, `Method not found: m${i}`);
    });

    // A slow call does not hold up the quick ones behind it.
    const order: string[] = [];
    const abort = new AbortController();
    const slow = host.simulateTimeout(null, { signal: abort.signal }).then(
      () => order.push('slow'),
      (e: Error) => order.push(`slow ${e.name}`),
    );
    await Promise.all([host.status().then(() => order.push('status')), host.getQueueCount().then(() => order.push('count'))]);
    abort.abort();
    await slow;
    assert.deepEqual(order.slice(-1), ['slow AbortError']);
    assert.equal(host.inFlight, 0);
  });

  test('time limits and aborts reject the call; a reply that comes later is dropped', async () => {
    await assert.rejects(host.simulateTimeout(1, { timeoutMs: 100 }), (e: Error) => e instanceof TimeoutError && /simulateTimeout: no reply within 100 ms/.test(e.message));
    const reason = new Error('the user gave up');
    const abort = new AbortController();
    const call = host.simulateTimeout(1, { signal: abort.signal });
    setTimeout(() => abort.abort(reason), 50);
    await assert.rejects(call, (e) => e === reason);
    // Aborted before anything was sent.
    await assert.rejects(host.status({ signal: AbortSignal.abort() }), { name: 'AbortError' });
    assert.equal(host.inFlight, 0);
    assert.equal(await host.getQueueCount(), 0);
  });

  test('20 MiB requests, JSON and binary, beside small calls; an over-limit one is refused here', async () => {
    const big = Buffer.alloc(20 * 1024 * 1024, 0x61);
    const small = Array.from({ length: 20 }, () => host.getQueueCount());
    const [binary, json] = await Promise.all([
      host.callBinary('cancel', big), // a task ID sent as data matches nothing
      host.validDevice(big.toString('latin1')),
    ]);
    assert.equal(binary, false);
    assert.equal(json, false);
    assert.deepEqual(await Promise.all(small), new Array(20).fill(0));

    await assert.rejects(host.callBinary('cancel', Buffer.alloc(MAX_SEND_PAYLOAD)), (e: Error) =>
      e instanceof LinkError && /^Message too large for the link: \d+ bytes, at most 52424700$/.test(e.message),
    );
    assert.equal(await host.getQueueCount(), 0);
  });
});
