// Notifications from sounds the service plays into an ALSA file sink: a WAV sent as a call and
// the same pushed as a host audio event.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import type { QueueStatus } from 'native-service-host';
import { noService, start, tone, withTimeout, WAIT, type Started } from './support.js';

describe('playback notifications', { skip: noService }, () => {
  let s: Started;
  const { pcm, wav } = tone();
  let seen: { name: string; data: QueueStatus }[] = [];
  let order: string[] = [];

  before(async () => {
    s = await start();
    s.host.on('notification', (name, data) => {
      seen.push({ name, data: data as unknown as QueueStatus });
      order.push(name);
    });
  });
  after(async () => s?.stop());

  function waitFor(name: string, count = 1): Promise<void> {
    return withTimeout(
      new Promise<void>((resolve) => {
        const check = () => {
          if (seen.filter((n) => n.name === name).length >= count) {
            s.host.off('notification', check);
            resolve();
          }
        };
        s.host.on('notification', check);
        check();
      }),
      WAIT,
      `${count} ${name}: got ${order.join(', ')}`,
    );
  }

  test('playBase64: its task ID, then add, start and ended, and the PCM in the sink', async () => {
    seen = [];
    order = [];
    const started = new Promise<QueueStatus>((resolve) => s.host.once('playback_start', resolve));
    const id = await s.host.playBase64(wav, 'tone');
    assert.equal(typeof id, 'number');
    await waitFor('playback_ended');
    assert.deepEqual(order, ['playback_add', 'playback_start', 'playback_ended']);
    const [add, start_, ended] = seen.map((n) => n.data);
    assert.deepEqual(add!.tasks, [{ task_id: id, text_content: 'tone' }]);
    assert.equal(start_!.current_task, id);
    assert.deepEqual(await started, start_, 'the typed event carries the same status');
    assert.equal(ended!.current_task, null);
    assert.equal(ended!.queue_size, 0);
    await withTimeout(
      (async () => {
        while (!s.sandbox.played().equals(pcm)) await new Promise((r) => setTimeout(r, 20));
      })(),
      WAIT,
      'the PCM in the sink',
    );
  });

  test('host audio events: a WAV is queued under "音频数据流"; bytes that are not audio only warn', async () => {
    seen = [];
    order = [];
    await s.host.sendAudio(Buffer.from('definitely not audio'));
    await s.lines.waitFor('警告: 接收到的数据不是有效的音频数据');
    await s.host.sendAudio(wav);
    await waitFor('playback_ended');
    assert.deepEqual(order, ['playback_add', 'playback_start', 'playback_ended'], 'nothing for the bytes that are not audio');
    assert.equal(seen[0]!.data.tasks[0]!.text_content, '音频数据流');
    assert.ok(s.sandbox.played().subarray(-pcm.length).equals(pcm));
  });
});
