// What the tests against the real service share: where the binary is, a temporary folder with
// ALSA file sinks, the service started through the package, a tone as WAV.
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';
import { startService, type ServiceHost, type StartOptions } from 'native-service-host';

const packageRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const SERVICE = resolve(process.env.NS_SERVICE ?? join(packageRoot, '../../build/native_service'));
/** A reason to skip, or false when the service binary is there. */
export const noService: string | false = existsSync(SERVICE)
  ? false
  : `no service binary at ${SERVICE} (build it, or set NS_SERVICE)`;
/** The offline speech server: beside the binary, or in NS_SERVERS_DIR (a build that does not build it). */
export const SPEECH_SERVER = join(process.env.NS_SERVERS_DIR || dirname(SERVICE), 'speech_server');

export const WAIT = 30000;

export class Sandbox {
  readonly dir = mkdtempSync(join(tmpdir(), 'nsnode-'));

  constructor() {
    // ALSA devices that write what they are given into files of our own, as the e2e tests do.
    let conf = 'pcm.null { type null }\n';
    for (const name of ['!default', 'nsdev_a']) {
      conf += `pcm.${name} { type file; slave.pcm "null"; file "${this.sink(name)}"; format "raw" }\n`;
    }
    mkdirSync(join(this.dir, 'home'));
    writeFileSync(join(this.dir, 'home/.asoundrc'), conf);
    writeFileSync(join(this.dir, 'asound.conf'), conf);
  }

  sink(name = '!default'): string {
    return join(this.dir, `${name.replace('!', '')}.raw`);
  }
  played(name = '!default'): Buffer {
    return existsSync(this.sink(name)) ? readFileSync(this.sink(name)) : Buffer.alloc(0);
  }

  env(): NodeJS.ProcessEnv {
    return { HOME: join(this.dir, 'home'), ALSA_CONFIG_PATH: join(this.dir, 'asound.conf'), TMPDIR: this.dir };
  }

  remove(): void {
    rmSync(this.dir, { recursive: true, force: true });
  }
}

/** Console lines of the service, kept for assertions and shown when a test fails. */
export class Lines {
  readonly all: string[] = [];
  private waiters: { match: (l: string) => boolean; resolve: () => void }[] = [];

  add = (line: string): void => {
    this.all.push(line);
    this.waiters = this.waiters.filter((w) => {
      if (!w.match(line)) return true;
      w.resolve();
      return false;
    });
  };

  count(line: string): number {
    return this.all.filter((l) => l === line).length;
  }

  /** Resolves when a line equal to `line` has been printed (also before the call). */
  async waitFor(line: string, timeoutMs = WAIT): Promise<void> {
    if (this.all.includes(line)) return;
    await withTimeout(
      new Promise<void>((resolve) => this.waiters.push({ match: (l) => l === line, resolve })),
      timeoutMs,
      `no console line "${line}"; got:\n${this.all.join('\n')}`,
    );
  }
}

export interface Started {
  host: ServiceHost;
  lines: Lines;
  sandbox: Sandbox;
  /** Closes the link, checks nothing, removes the sandbox. */
  stop(): Promise<void>;
}

export async function start(options: Partial<StartOptions> = {}): Promise<Started> {
  const sandbox = new Sandbox();
  const lines = new Lines();
  const host = await startService({
    service: SERVICE,
    cwd: sandbox.dir,
    timeoutMs: WAIT,
    ...options,
    env: { ...sandbox.env(), ...options.env },
    onLine: lines.add,
  });
  return {
    host,
    lines,
    sandbox,
    stop: async () => {
      await host.close();
      sandbox.remove();
    },
  };
}

export function withTimeout<T>(p: Promise<T>, ms: number, what: string): Promise<T> {
  let timer: NodeJS.Timeout;
  return Promise.race([
    p.finally(() => clearTimeout(timer)),
    new Promise<never>((_, reject) => (timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), ms))),
  ]);
}

/** 16-bit mono PCM of a sine, and the same as a WAV file. */
export function tone(seconds = 0.2, rate = 8000, hz = 440): { pcm: Buffer; wav: Buffer } {
  const n = Math.round(seconds * rate);
  const pcm = Buffer.alloc(n * 2);
  for (let i = 0; i < n; i++) pcm.writeInt16LE(Math.round(12000 * Math.sin((2 * Math.PI * hz * i) / rate)), i * 2);
  const h = Buffer.alloc(44);
  h.write('RIFF', 0);
  h.writeUInt32LE(36 + pcm.length, 4);
  h.write('WAVE', 8);
  h.write('fmt ', 12);
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20); // PCM
  h.writeUInt16LE(1, 22); // mono
  h.writeUInt32LE(rate, 24);
  h.writeUInt32LE(rate * 2, 28);
  h.writeUInt16LE(2, 32);
  h.writeUInt16LE(16, 34);
  h.write('data', 36);
  h.writeUInt32LE(pcm.length, 40);
  return { pcm, wav: Buffer.concat([h, pcm]) };
}

/** The offline speech server beside the service binary, when it is there. */
export async function startSpeechServer(): Promise<{ url: string; child: ChildProcess } | undefined> {
  if (!existsSync(SPEECH_SERVER)) return undefined;
  const child = spawn(SPEECH_SERVER, ['--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const url = await withTimeout(
    new Promise<string>((resolve) => {
      createInterface({ input: child.stdout! }).on('line', (l) => {
        const at = l.indexOf('http://');
        if (l.includes('listening on') && at >= 0) resolve(l.slice(at));
      });
    }),
    WAIT,
    'speech_server did not start',
  );
  return { url, child };
}

/** Resolves with the next `event` of an emitter. */
export function next<T extends unknown[]>(
  emitter: { once(event: string, listener: (...args: T) => void): unknown },
  event: string,
  ms = WAIT,
): Promise<T> {
  return withTimeout(new Promise<T>((resolve) => emitter.once(event, (...args: T) => resolve(args))), ms, `no '${event}'`);
}

/** A little-endian uint32. */
export function le(v: number): Buffer {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(v >>> 0);
  return b;
}

/** A frame built by hand, independent of the package: the layout written out. */
export function handFrame(payload: Buffer): Buffer {
  const length = le(payload.length);
  return Buffer.concat([length, le(zlib.crc32(length)), payload, le(zlib.crc32(payload))]);
}
