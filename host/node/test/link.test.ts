// Damaged input and the reset handshake in both directions, over the real link. Damage in what
// the service sends is made by a proxy between the service and the host that spoils one byte.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { lstatSync } from 'node:fs';
import { createConnection, createServer, type Server, type Socket } from 'node:net';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import * as zlib from 'node:zlib';
import {
  HostEndpoint,
  LinkError,
  ServiceProcess,
  type LinkNotice,
  type ResetCause,
  type ServiceHost,
} from 'native-service-host';
import { Lines, SERVICE, Sandbox, WAIT, handFrame, le, next, noService, start, type Started } from './support.js';

function rawRequest(method: string): Buffer {
  const payload = Buffer.concat([Buffer.from([0, 1]), Buffer.alloc(16, 0x42), Buffer.from(JSON.stringify({ method, params: [] }))]);
  return handFrame(payload);
}

/** Records the link's notices and resets. */
function record(host: ServiceHost): { notices: LinkNotice[]; resets: ResetCause[] } {
  const r = { notices: [] as LinkNotice[], resets: [] as ResetCause[] };
  host.on('link', (n) => r.notices.push(n));
  host.on('reset', (c) => r.resets.push(c));
  return r;
}

async function until(condition: () => boolean, what: string): Promise<void> {
  const deadline = Date.now() + WAIT;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`timed out: ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

describe('the service reports damage in what we send', { skip: noService }, () => {
  let s: Started;
  before(async () => (s = await start()));
  after(async () => s?.stop());

  const damagedHeader = Buffer.concat([le(10), le(0)]);
  const damagedPayload = rawRequest('damagedButDelivered');
  damagedPayload[damagedPayload.length - 1]! ^= 0xff;
  const oversized = Buffer.concat([le(52428801), le(zlib.crc32(le(52428801)))]);
  // What the service reports, in order: a damaged payload is still delivered, and our
  // RESET_CONFIRM then reaches it in normal mode, where it reads as a damaged length header.
  const cases: [string, Buffer, string[]][] = [
    ['a damaged length header', damagedHeader, ['LENGTH_CRC_FAILED']],
    ['a damaged payload', damagedPayload, ['MESSAGE_CRC_FAILED', 'LENGTH_CRC_FAILED']],
    ['a length above the limit', oversized, ['BUFFER_OVERFLOW']],
  ];
  for (const [name, bytes, reported] of cases) {
    test(`${name}: we confirm, the call in flight is rejected, the link goes on`, async () => {
      const { host, lines } = s;
      const seen = record(host);
      const confirmations = lines.count('Received reset confirmation');
      const inFlight = host.simulateTimeout(1);
      await host.writeRaw(bytes);

      await assert.rejects(inFlight, (e: Error) => e instanceof LinkError && e.message.startsWith(`Link reset (${reported[0]} reported by the service)`));
      await until(() => lines.count('Received reset confirmation') === confirmations + 1, 'the service took our confirmation');
      await until(() => seen.resets.length === reported.length, 'every report answered');
      assert.deepEqual(
        seen.notices.filter((n) => n.type === 'error_packet_received').map((n) => (n as { name: string }).name),
        reported,
      );
      assert.deepEqual(seen.resets.map((r) => r.by), reported.map(() => 'service'));
      assert.equal(await host.getQueueCount(), 0);
      host.removeAllListeners('link').removeAllListeners('reset');
    });
  }

  test('we ask for a reset: the service confirms and we leave protocol mode', async () => {
    const { host, lines } = s;
    host.requestReset();
    assert.ok(host.link.protocolMode);
    const [notice] = await next<[LinkNotice]>(host, 'link');
    assert.deepEqual(notice, { type: 'reset_confirmed' });
    assert.ok(!host.link.protocolMode);
    await lines.waitFor('Received error packet: LENGTH_CRC_FAILED');
    assert.equal(await host.getQueueCount(), 0);
  });
});

/** Forwards one connection each way; `spoil` flips a byte of the next chunk from the service. */
class Proxy {
  readonly path: string;
  private server: Server;
  private sockets: Socket[] = [];
  private armed: number | undefined;

  constructor(dir: string, target: string) {
    this.path = join(dir, 'proxy.sock');
    this.server = createServer((service) => {
      const host = createConnection(target);
      this.sockets.push(service, host);
      service.on('data', (chunk: Buffer) => {
        if (this.armed !== undefined && chunk.length > this.armed) {
          chunk = Buffer.from(chunk);
          chunk[this.armed]! ^= 0x55;
          this.armed = undefined;
        }
        host.write(chunk);
      });
      host.pipe(service);
      service.on('end', () => host.end());
      host.on('end', () => service.end());
      service.on('error', () => host.destroy());
      host.on('error', () => service.destroy());
    });
  }

  listen(): Promise<void> {
    return new Promise((resolve) => this.server.listen(this.path, resolve));
  }
  spoil(offset: number): void {
    this.armed = offset;
  }
  close(): void {
    for (const s of this.sockets) s.destroy();
    this.server.close();
  }
}

describe('we find damage in what the service sends', { skip: noService }, () => {
  let sandbox: Sandbox;
  let endpoint: HostEndpoint;
  let proxy: Proxy;
  let host: ServiceHost;
  const lines = new Lines();

  before(async () => {
    sandbox = new Sandbox();
    endpoint = await HostEndpoint.listen();
    proxy = new Proxy(sandbox.dir, endpoint.path);
    await proxy.listen();
    const proc = new ServiceProcess(SERVICE, { pipeName: proxy.path, env: sandbox.env(), cwd: sandbox.dir });
    proc.on('line', lines.add);
    host = await endpoint.accept({ timeoutMs: WAIT });
    host.process = proc;
  });
  after(async () => {
    const exit = await host?.close();
    assert.deepEqual(exit, { code: 0, signal: null });
    proxy?.close();
    await endpoint?.close();
    sandbox?.remove();
  });

  test('a damaged length header: we report it, wait for RESET_CONFIRM, and go on', async () => {
    const seen = record(host);
    proxy.spoil(5); // the length header's CRC
    await assert.rejects(host.getQueueCount(), (e: Error) => e instanceof LinkError && e.message.startsWith('Link reset (LENGTH_CRC_FAILED in what the service sent)'));
    await until(() => seen.notices.some((n) => n.type === 'reset_confirmed'), 'the service confirmed');
    assert.deepEqual(seen.notices.map((n) => n.type), ['error_packet_sent', 'reset_confirmed']);
    await lines.waitFor('Received error packet: LENGTH_CRC_FAILED');
    assert.equal(await host.getQueueCount(), 0);
    host.removeAllListeners('link').removeAllListeners('reset');
  });

  test('a damaged payload: the call fails rather than take it, and one reset settles both ends', async () => {
    const seen = record(host);
    proxy.spoil(8 + 18 + 1); // inside the reply's content
    await assert.rejects(host.getQueueCount(), (e: Error) => e instanceof LinkError && /^The reply to getQueueCount was damaged on the link/.test(e.message));
    await until(() => seen.notices.some((n) => n.type === 'reset_confirmed'), 'the service confirmed');
    await lines.waitFor('Received error packet: MESSAGE_CRC_FAILED');
    assert.deepEqual(seen.notices.map((n) => n.type), ['error_packet_sent', 'reset_confirmed']);
    assert.deepEqual(seen.resets, [{ by: 'host', name: 'MESSAGE_CRC_FAILED' }]);
    assert.equal(await host.getQueueCount(), 0);
    // The confirmation was read as one between frames: the service was never told of a bad header.
    assert.ok(!lines.all.some((l) => l.includes('Length header CRC check failed')), lines.all.join('\n'));
    host.removeAllListeners('link').removeAllListeners('reset');
  });
});

describe('endpoint', () => {
  test('a stale socket file is replaced; accept gives up after its time limit', async () => {
    const sandbox = new Sandbox();
    const path = join(sandbox.dir, 'h.sock');
    // Left behind by a host that ended without closing its server.
    const code = `require('net').createServer().listen(${JSON.stringify(path)}, () => process.exit(0))`;
    assert.equal(spawnSync(process.execPath, ['-e', code]).status, 0);
    assert.ok(lstatSync(path).isSocket());
    const endpoint = await HostEndpoint.listen(path);
    await assert.rejects(endpoint.accept({ timeoutMs: 50 }), /The service did not connect within 50 ms/);
    await endpoint.close();
    sandbox.remove();
  });
});
