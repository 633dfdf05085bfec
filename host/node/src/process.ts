// The service as a child process: PIPE_NAME set, console lines forwarded, exit status reported.
import { spawn, type ChildProcess } from 'node:child_process';
import { EventEmitter } from 'node:events';
import { createInterface } from 'node:readline';

export interface ServiceExit {
  /** The exit status; null when a signal ended the process. */
  code: number | null;
  signal: NodeJS.Signals | null;
}

export interface SpawnOptions {
  /** The endpoint the service connects to, given to it as PIPE_NAME. */
  pipeName: string;
  args?: string[];
  /** Added to this process's environment (PIPE_NAME is set from `pipeName`). */
  env?: NodeJS.ProcessEnv;
  cwd?: string;
}

export interface ServiceProcessEvents {
  line: [line: string, stream: 'stdout' | 'stderr'];
  exit: [exit: ServiceExit];
}

/** How many console lines are kept for reports such as a failed start. */
const KEEP_LINES = 200;

export class ServiceProcess extends EventEmitter<ServiceProcessEvents> {
  readonly child: ChildProcess;
  readonly exited: Promise<ServiceExit>;
  private exitValue: ServiceExit | undefined;
  /** The most recent console lines, oldest first. */
  readonly recentLines: { stream: 'stdout' | 'stderr'; line: string }[] = [];

  constructor(binary: string, options: SpawnOptions) {
    super();
    this.child = spawn(binary, options.args ?? [], {
      cwd: options.cwd,
      env: { ...process.env, ...options.env, PIPE_NAME: options.pipeName },
      stdio: ['ignore', 'pipe', 'pipe'],
      windowsHide: true,
    });
    const exited = new Promise<ServiceExit>((resolve) => {
      this.child.once('error', (e) => {
        // A binary that cannot start: reported as a line, then as an exit without status.
        this.keep('stderr', `cannot start ${binary}: ${e.message}`);
        if (this.child.pid === undefined) this.finish({ code: null, signal: null }, resolve);
      });
      // 'close' waits for the console pipes to end, so every line is out before the exit.
      this.child.once('close', (code, signal) => {
        this.finish({ code, signal }, resolve);
      });
    });
    this.exited = exited;
    for (const stream of ['stdout', 'stderr'] as const) {
      const source = this.child[stream];
      if (!source) continue;
      source.setEncoding('utf8');
      createInterface({ input: source, crlfDelay: Infinity }).on('line', (line) => this.keep(stream, line));
    }
  }

  get pid(): number | undefined {
    return this.child.pid;
  }
  /** The exit, once the process has ended. */
  get exit(): ServiceExit | undefined {
    return this.exitValue;
  }

  kill(signal: NodeJS.Signals = 'SIGTERM'): void {
    if (this.exitValue === undefined) this.child.kill(signal);
  }

  private keep(stream: 'stdout' | 'stderr', line: string): void {
    this.recentLines.push({ stream, line });
    if (this.recentLines.length > KEEP_LINES) this.recentLines.shift();
    this.emit('line', line, stream);
  }

  private finish(exit: ServiceExit, resolve: (e: ServiceExit) => void): void {
    if (this.exitValue) return;
    this.exitValue = exit;
    resolve(exit);
    this.emit('exit', exit);
  }
}

export function describeExit(exit: ServiceExit): string {
  return exit.signal ? `signal ${exit.signal}` : exit.code === null ? 'no status (it did not start)' : `status ${exit.code}`;
}
