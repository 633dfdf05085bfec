// Starting the service, ending the link from either side, back-pressure on a large event.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { dirname } from 'node:path';
import { describe, test } from 'node:test';
import { LinkError, StartError, startService } from 'native-service-host';
import { next, noService, start } from './support.js';

describe('lifecycle', { skip: noService }, () => {
  test('close: the call in flight is rejected, the service exits 0, the endpoint is removed', async () => {
    const s = await start();
    const { host } = s;
    const inFlight = host.simulateTimeout(1).catch((e: unknown) => e);
    const closeEvent = next<[Error | undefined]>(host, 'close');
    const exit = await host.close();
    assert.deepEqual(exit, { code: 0, signal: null });
    const e = await inFlight;
    assert.ok(e instanceof LinkError && e.message === 'Link closed before the reply', String(e));
    assert.deepEqual(await closeEvent, [undefined]);
    await assert.rejects(host.status(), /^LinkError: Link closed$/);
    assert.ok(s.lines.all.includes('Connected to server successfully'));
    assert.equal(s.lines.all.at(-1), '[AsyncAudioPlayer] Stopped');
    assert.equal(await host.close(), exit, 'a second close is the first');
    const path = s.lines.all.find((l) => l.startsWith('PIPE_NAME: '))!.slice('PIPE_NAME: '.length);
    assert.ok(!existsSync(dirname(path)), 'the socket and its folder are gone');
    s.sandbox.remove();
  });

  test('the service ends the link: calls in flight are rejected, the exit is reported', async () => {
    const s = await start();
    const { host } = s;
    const inFlight = host.simulateTimeout(1).catch((e: unknown) => e);
    const closed = next(host, 'close');
    host.process!.kill('SIGKILL');
    await closed;
    assert.ok((await inFlight) instanceof LinkError);
    assert.deepEqual(await host.close(), { code: null, signal: 'SIGKILL' });
    s.sandbox.remove();
  });

  test('a service that cannot start, or exits before connecting, is a StartError with its status', async () => {
    await assert.rejects(startService({ service: '/nonexistent/native_service', timeoutMs: 5000 }), (e: unknown) => {
      assert.ok(e instanceof StartError);
      assert.match(e.message, /exited with no status \(it did not start\) before it connected: cannot start \/nonexistent\/native_service: spawn .*ENOENT/);
      return true;
    });
    await assert.rejects(
      startService({ service: process.execPath, args: ['-e', 'console.error("no endpoint for me"); process.exit(3)'], timeoutMs: 5000 }),
      (e: unknown) => {
        assert.ok(e instanceof StartError);
        assert.deepEqual(e.exit, { code: 3, signal: null });
        assert.equal(e.message, 'The service exited with status 3 before it connected: no endpoint for me');
        return true;
      },
    );
  });

  test('back-pressure: a 20 MiB event holds later frames in our queue until the socket drains', async () => {
    const s = await start();
    const { host } = s;
    const big = Buffer.alloc(20 * 1024 * 1024); // zeros: not audio, the service only warns
    const sent = host.sendBinary(big);
    const call = host.getQueueCount();
    assert.equal(host.link.queued, 1, 'the call waits behind the event, not in the socket');
    await sent;
    assert.equal(await call, 0);
    await s.lines.waitFor('警告: 接收到的数据不是有效的音频数据');
    await s.stop();
  });
});
