// The endpoint the service connects to: a Unix-domain socket, or a named pipe on Windows (Node's
// `net` serves both), and starting the service against it.
import { randomUUID } from 'node:crypto';
import { lstatSync, mkdtempSync, rmSync, unlinkSync } from 'node:fs';
import { createServer, type Server, type Socket } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { ServiceHost, type ServiceHostOptions } from './host.js';
import { LinkError } from './link.js';
import { ServiceProcess, describeExit, type ServiceExit } from './process.js';

const isWindows = process.platform === 'win32';
// sun_path holds 108 bytes on Linux, 104 on macOS.
const MAX_SOCKET_PATH = 103;

export interface AcceptOptions extends ServiceHostOptions {
  /** How long to wait for the service to connect and greet; 30 s by default. */
  timeoutMs?: number;
  signal?: AbortSignal;
}

/** A fresh endpoint name: a socket in a new temporary folder, or a unique pipe name. */
export function freshEndpointPath(): string {
  if (isWindows) return `\\\\.\\pipe\\native_service-${randomUUID()}`;
  let dir = mkdtempSync(join(tmpdir(), 'nshost-'));
  if (join(dir, 'host.sock').length > MAX_SOCKET_PATH) {
    rmSync(dir, { recursive: true, force: true });
    dir = mkdtempSync('/tmp/nshost-');
  }
  return join(dir, 'host.sock');
}

export class HostEndpoint {
  private waiting: { resolve: (s: Socket) => void; reject: (e: Error) => void }[] = [];
  private arrived: Socket[] = [];
  private closedFlag = false;

  private constructor(
    readonly path: string,
    private readonly server: Server,
    private readonly ownDir: string | undefined,
  ) {
    server.on('connection', (socket) => {
      const w = this.waiting.shift();
      if (w) w.resolve(socket);
      else this.arrived.push(socket);
    });
  }

  /**
   * Serves `path` (a fresh one when omitted). A stale socket file at the path is replaced;
   * anything else there is an error.
   */
  static async listen(path?: string): Promise<HostEndpoint> {
    const fresh = path === undefined;
    const where = path ?? freshEndpointPath();
    if (!isWindows && !fresh) removeStaleSocket(where);
    const server = createServer({ pauseOnConnect: false });
    await new Promise<void>((resolve, reject) => {
      server.once('error', reject);
      server.listen(where, () => {
        server.off('error', reject);
        resolve();
      });
    });
    return new HostEndpoint(where, server, fresh && !isWindows ? dirname(where) : undefined);
  }

  /** Waits for the service to connect and send its greeting. */
  async accept(options: AcceptOptions = {}): Promise<ServiceHost> {
    const timeoutMs = options.timeoutMs ?? 30000;
    const socket = await this.nextSocket(timeoutMs, options.signal);
    const host = new ServiceHost(socket, options);
    try {
      await waitForGreeting(host, timeoutMs, options.signal);
    } catch (e) {
      host.link.destroy();
      throw e;
    }
    return host;
  }

  private nextSocket(timeoutMs: number, signal?: AbortSignal): Promise<Socket> {
    if (this.closedFlag) return Promise.reject(new LinkError('Endpoint closed'));
    const ready = this.arrived.shift();
    if (ready) return Promise.resolve(ready);
    return new Promise((resolve, reject) => {
      const entry = {
        resolve: (s: Socket) => {
          done();
          resolve(s);
        },
        reject: (e: Error) => {
          done();
          reject(e);
        },
      };
      const timer = setTimeout(() => entry.reject(new LinkError(`The service did not connect within ${timeoutMs} ms`)), timeoutMs);
      const onAbort = () => entry.reject(signal!.reason as Error);
      const done = () => {
        clearTimeout(timer);
        signal?.removeEventListener('abort', onAbort);
        this.waiting = this.waiting.filter((w) => w !== entry);
      };
      if (signal?.aborted) return onAbort();
      signal?.addEventListener('abort', onAbort, { once: true });
      this.waiting.push(entry);
    });
  }

  /** Stops serving and removes the socket (and the folder made for it). Links already made go on. */
  async close(): Promise<void> {
    if (this.closedFlag) return;
    this.closedFlag = true;
    for (const w of this.waiting.splice(0)) w.reject(new LinkError('Endpoint closed'));
    for (const s of this.arrived.splice(0)) s.destroy();
    await new Promise<void>((resolve) => this.server.close(() => resolve()));
    if (this.ownDir) rmSync(this.ownDir, { recursive: true, force: true });
  }
}

function removeStaleSocket(path: string): void {
  try {
    if (lstatSync(path).isSocket()) unlinkSync(path);
  } catch {
    // Nothing there.
  }
}

function waitForGreeting(host: ServiceHost, timeoutMs: number, signal?: AbortSignal): Promise<void> {
  if (host.greeting !== undefined) return Promise.resolve();
  return new Promise((resolve, reject) => {
    const finish = (e?: unknown) => {
      clearTimeout(timer);
      host.off('greeting', onGreeting);
      host.off('close', onClose);
      signal?.removeEventListener('abort', onAbort);
      if (e) reject(e);
      else resolve();
    };
    const onGreeting = () => finish();
    const onClose = () => finish(new LinkError('The link closed before the service greeted'));
    const onAbort = () => finish(signal!.reason);
    const timer = setTimeout(() => finish(new LinkError(`No greeting from the service within ${timeoutMs} ms`)), timeoutMs);
    host.on('greeting', onGreeting);
    host.on('close', onClose);
    signal?.addEventListener('abort', onAbort, { once: true });
  });
}

export interface StartOptions extends AcceptOptions {
  /** The service binary. */
  service: string;
  args?: string[];
  /** Added to this process's environment; PIPE_NAME is set to the endpoint. */
  env?: NodeJS.ProcessEnv;
  cwd?: string;
  /** The endpoint to serve; a fresh one when omitted. */
  path?: string;
  /** Each console line of the service as it comes (also emitted as the host's 'line' event). */
  onLine?: (line: string, stream: 'stdout' | 'stderr') => void;
}

/** The service failed to start or to connect; `exit` is set when it had already ended. */
export class StartError extends Error {
  override name = 'StartError';
  constructor(
    message: string,
    readonly exit: ServiceExit | undefined,
    readonly lines: string[],
  ) {
    super(message);
  }
}

/**
 * Serves an endpoint, starts the service against it and resolves once the service has connected
 * and greeted. `close()` on the host then ends the link, waits for the service to exit and
 * removes the endpoint.
 */
export async function startService(options: StartOptions): Promise<ServiceHost> {
  const endpoint = await HostEndpoint.listen(options.path);
  const proc = new ServiceProcess(options.service, {
    pipeName: endpoint.path,
    args: options.args,
    env: options.env,
    cwd: options.cwd,
  });
  if (options.onLine) proc.on('line', options.onLine);
  const gone = proc.exited.then((exit) => {
    const lines = proc.recentLines.filter((l) => l.stream === 'stderr').map((l) => l.line);
    const last = lines.length ? `: ${lines[lines.length - 1]}` : '';
    throw new StartError(`The service exited with ${describeExit(exit)} before it connected${last}`, exit, lines);
  });
  gone.catch(() => {}); // raced below; unhandled only when the accept wins
  let host: ServiceHost;
  try {
    host = await Promise.race([endpoint.accept(options), gone]);
  } catch (e) {
    proc.kill('SIGKILL');
    await proc.exited;
    await endpoint.close();
    if (e instanceof StartError) throw e;
    const lines = proc.recentLines.map((l) => l.line);
    throw new StartError((e as Error).message, proc.exit, lines);
  }
  host.process = proc;
  proc.on('line', (line, stream) => host.emit('line', line, stream));
  host.addCleanup(() => endpoint.close());
  return host;
}
