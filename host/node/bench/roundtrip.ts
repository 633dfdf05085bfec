// Round trips through the package to the real service, beside a raw Node socket ping-pong of the
// same bytes each way (a Node peer process that answers every request's bytes with the reply's),
// and beside the same frames written to a second service by hand (what the package itself costs).
// Prints figures; asserts nothing. The three take turns in short bursts and the best burst of
// each counts, so that load from elsewhere on the machine weighs on all of them alike.
//   node out/bench/roundtrip.js     NS_SERVICE: the service binary; BENCH_SECONDS: per size (default 2)
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { connect, createServer, type Socket } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { frame, startService, type ServiceHost } from 'native-service-host';

const here = dirname(fileURLToPath(import.meta.url));
const service = resolve(process.env.NS_SERVICE ?? join(here, '../../../../build/native_service'));
const seconds = Number(process.env.BENCH_SECONDS ?? 2);
const ROUNDS = 6;
const TARGET = 0.7;

// The frame of the reply to validDevice and to cancel: framing, the 18-byte header, "false".
const REPLY_FRAME = 12 + 18 + 'false'.length;

interface Size {
  name: string;
  call: (host: ServiceHost) => Promise<unknown>;
  /** The same request as one frame, for writing by hand. */
  frame: Buffer;
  /** Large requests are timed by count, not by time. */
  count?: number;
}

function requestFrame(contentType: number, content: Buffer): Buffer {
  return frame(Buffer.concat([Buffer.from([0, contentType]), Buffer.alloc(16, 0x5a), content]));
}

function jsonSize(name: string, textLength: number): Size {
  const text = 'a'.repeat(textLength);
  const content = Buffer.from(JSON.stringify({ method: 'validDevice', params: [text] }));
  return { name, call: (h) => h.validDevice(text), frame: requestFrame(1, content) };
}

function binarySize(name: string, bytes: number, count: number): Size {
  const data = Buffer.alloc(bytes, 1);
  const head = Buffer.alloc(8 + 6 + 2);
  head.writeUInt32BE(6, 0);
  head.write('cancel', 4);
  head.writeUInt32BE(2, 10);
  head.write('[]', 14);
  // A task ID sent as data matches nothing: the reply is `false`.
  return { name, count, call: (h) => h.callBinary('cancel', data), frame: requestFrame(2, Buffer.concat([head, data])) };
}

/** Round trips per second of one burst. */
async function burst(ms: number, count: number | undefined, once: () => Promise<unknown>): Promise<number> {
  let n = 0;
  const t0 = performance.now();
  while (count !== undefined ? n < count : performance.now() - t0 < ms) {
    await once();
    n++;
  }
  return n / ((performance.now() - t0) / 1000);
}

/** Writes a request and waits for `reply` bytes back, on a socket of our own. */
function pingPong(socket: Socket, reply: number): (request: Buffer) => Promise<void> {
  let have = 0;
  let waiting: (() => void) | undefined;
  socket.on('data', (c: Buffer) => {
    have += c.length;
    if (have >= reply && waiting) {
      have -= reply;
      const w = waiting;
      waiting = undefined;
      w();
    }
  });
  return (request) =>
    new Promise<void>((r) => {
      waiting = r;
      socket.write(request);
    });
}

// A peer process that answers every `request` bytes with `reply` bytes.
const PEER = `
const net = require('net');
const [path, reply] = [process.argv[1], Number(process.argv[2])];
const answer = Buffer.alloc(reply, 2);
let request = 0;
const server = net.createServer((s) => {
  let have = 0;
  let first = true;
  s.on('data', (c) => {
    if (first) { request = c.readUInt32LE(0); c = c.subarray(4); first = false; }
    have += c.length;
    while (request > 0 && have >= request) { have -= request; s.write(answer); }
  });
  s.on('end', () => { s.end(); server.close(); });
});
server.listen(path, () => process.stdout.write('ready\\n'));
`;

async function rawPeer(dir: string, requestSize: number): Promise<{ send: (b: Buffer) => Promise<void>; stop: () => Promise<void> }> {
  const path = join(dir, `raw-${requestSize}.sock`);
  const peer = spawn(process.execPath, ['-e', PEER, path, String(REPLY_FRAME)], { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise<void>((r) => peer.stdout!.once('data', () => r()));
  const socket = connect(path);
  await new Promise<void>((r) => socket.once('connect', () => r()));
  const size = Buffer.alloc(4);
  size.writeUInt32LE(requestSize);
  socket.write(size);
  return { send: pingPong(socket, REPLY_FRAME), stop: () => stopChild(peer, socket) };
}

/** A second service, reached without the package: frames written and replies counted by hand. */
async function bareService(dir: string): Promise<{ send: (b: Buffer) => Promise<void>; stop: () => Promise<void> }> {
  const path = join(dir, 'bare.sock');
  const server = createServer();
  await new Promise<void>((r) => server.listen(path, () => r()));
  const child = spawn(service, [], { env: { ...process.env, PIPE_NAME: path }, stdio: 'ignore' });
  const socket = await new Promise<Socket>((r) => server.once('connection', r));
  await new Promise((r) => socket.once('data', r)); // the greeting
  server.close();
  return { send: pingPong(socket, REPLY_FRAME), stop: () => stopChild(child, socket) };
}

function stopChild(child: ChildProcess, socket: Socket): Promise<void> {
  const gone = new Promise<void>((r) => child.once('exit', () => r()));
  socket.end();
  return gone;
}

function fmt(n: number): string {
  return n >= 100 ? Math.round(n).toLocaleString('en-US') : n.toFixed(1);
}

async function main(): Promise<void> {
  if (!existsSync(service)) {
    console.log(`no service binary at ${service} (set NS_SERVICE): nothing measured`);
    return;
  }
  const dir = mkdtempSync(join(tmpdir(), 'nsbench-'));
  const host = await startService({ service });
  const bare = await bareService(dir);
  const sizes: Size[] = [
    jsonSize('small request (validDevice)', 16),
    jsonSize('1 KiB request', 1024),
    jsonSize('64 KiB request', 64 * 1024),
    binarySize('1 MiB binary request', 1024 * 1024, 20),
    binarySize('20 MiB binary request', 20 * 1024 * 1024, 2),
  ];
  console.log(`round trips per second, best of ${ROUNDS} bursts: the package to ${service} | a raw Node ping-pong of the same bytes | the same frames to the service by hand`);
  for (const size of sizes) {
    const raw = await rawPeer(dir, size.frame.length);
    const best = { lib: 0, raw: 0, bare: 0 };
    const ms = (seconds * 1000) / ROUNDS / 3;
    // Warm up each path, then take turns.
    for (let i = 0; i < 3; i++) {
      await size.call(host);
      await raw.send(size.frame);
      await bare.send(size.frame);
    }
    for (let r = 0; r < ROUNDS; r++) {
      best.lib = Math.max(best.lib, await burst(ms, size.count, () => size.call(host)));
      best.raw = Math.max(best.raw, await burst(ms, size.count, () => raw.send(size.frame)));
      best.bare = Math.max(best.bare, await burst(ms, size.count, () => bare.send(size.frame)));
    }
    await raw.stop();
    const ratio = best.lib / best.raw;
    console.log(
      `${size.name} (${fmt(size.frame.length)} B out, ${REPLY_FRAME} B back): package ${fmt(best.lib)}/s | raw ${fmt(best.raw)}/s | ` +
        `ratio ${ratio.toFixed(2)} (target >= ${TARGET}: ${ratio >= TARGET ? 'met' : 'NOT met'}) | by hand ${fmt(best.bare)}/s, package / by hand ${(best.lib / best.bare).toFixed(2)}`,
    );
  }
  await bare.stop();
  const exit = await host.close();
  rmSync(dir, { recursive: true, force: true });
  console.log(`service exit: ${JSON.stringify(exit)}`);
}

await main();
