// Shared pieces of the end-to-end tests: the loopback test host, the fake services and headless
// Chromium, each started fresh with its own HOME and XDG folders and removed again with
// everything they wrote.
import { execFile, spawn } from 'node:child_process';
import { X509Certificate, createHash, randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { copyFile, mkdir, mkdtemp, readdir, readFile, readlink, rm, writeFile } from 'node:fs/promises';
import http from 'node:http';
import https from 'node:https';
import { connect as netConnect } from 'node:net';
import { connect as tlsConnect } from 'node:tls';
import { tmpdir } from 'node:os';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import assert from 'node:assert/strict';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';
import { isolatedEnv } from '../support/isolation.mjs';
import { totp } from './totp.mjs';

export { totp } from './totp.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, '../..');

// Generous: only there so that a fault cannot hang the run.
export const TIMEOUT_MS = 60_000;

export const POLICY =
  "default-src 'self'; script-src 'self'; connect-src 'self'; img-src 'self' data: blob:; " +
  "style-src 'self' 'unsafe-inline'; font-src 'self' data:; object-src 'none'; base-uri 'none'; " +
  "form-action 'none'; frame-src 'none'; frame-ancestors 'none'";

/** The built test host: $TESSARYN_TEST_HOST, else the ci preset's. */
export function testHostPath() {
  return process.env.TESSARYN_TEST_HOST ?? join(repoRoot, 'build/ci/bin/tessaryn-test-host');
}

/** The built fake services: $TESSARYN_FAKES, else the one beside the test host. */
export function fakesPath() {
  return process.env.TESSARYN_FAKES ?? join(dirname(testHostPath()), 'tessaryn-fakes');
}

// Leak reports are off unless the runner asks for them: the toolkits' allocations outlive the
// process on purpose.
const sanitizerDefaults = () => ({ ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? 'detect_leaks=0' });

function withTimeout(promise, what, ms = TIMEOUT_MS) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
    }),
  ]);
}

/**
 * Starts `binary` in a fresh temporary folder with its own HOME and XDG folders and `env` added,
 * and waits until `done(lines)` accepts the lines it has printed on standard output. Answers
 * { root, env, child, lines, stop, stderr }; stop() ends it through the end of its standard input,
 * removes the folder and answers its exit code (128 for a signal).
 */
async function startChild({ binary, args = () => [], env = {}, prefix, what, done }) {
  const root = await mkdtemp(join(tmpdir(), prefix));
  const childEnv = await isolatedEnv(root, { ...sanitizerDefaults(), ...env });
  const child = spawn(binary, args(root), { stdio: ['pipe', 'pipe', 'pipe'], env: childEnv });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const exited = new Promise((resolveExit) => child.on('exit', (code, signal) => resolveExit(signal ? 128 : code)));

  let lines;
  try {
    lines = await withTimeout(
      new Promise((resolveLines, reject) => {
        let out = '';
        child.stdout.on('data', (chunk) => {
          out += chunk;
          const complete = out.split('\n').slice(0, -1);
          if (done(complete)) resolveLines(complete);
        });
        child.on('exit', () => reject(new Error(`${what} ended early: ${stderr}`)));
        child.on('error', reject);
      }),
      `the lines of ${what}`,
    );
  } catch (error) {
    child.kill('SIGKILL');
    await rm(root, { recursive: true, force: true });
    throw error;
  }

  let stopped = null;
  const stop = () => {
    stopped ??= (async () => {
      child.stdin.end();
      const code = await withTimeout(exited, `${what} to end`).catch((error) => {
        child.kill('SIGKILL');
        throw error;
      });
      await rm(root, { recursive: true, force: true });
      return code;
    })();
    return stopped;
  };
  return { root, env: childEnv, child, lines, stop, stderr: () => stderr };
}

/** The key derivation of the suites' new vaults: 1 MiB, one pass, one lane. */
export const E2E_VAULT_KDF = '1024,1,1';

/**
 * Starts the test host on a fresh data folder, with its own HOME and XDG folders; `env` is added
 * to its environment (e.g. the fakes' `env`), `args` to its arguments, and `binary` replaces the
 * built test host; `builtInKdf` keeps the program's own cost for new vaults. Answers { url, token, root, env, child, request, invoke, stop, stderr }.
 * stop() ends it through the end of its standard input and answers its exit code.
 */
export async function startHost({ env = {}, args = [], binary = testHostPath(), builtInKdf = false } = {}) {
  // A front-end build folder to serve instead of the embedded one ($TESSARYN_TEST_ASSETS), so a
  // page change can be tried without rebuilding the host.
  const assets = process.env.TESSARYN_TEST_ASSETS ? ['--assets', process.env.TESSARYN_TEST_ASSETS] : [];
  // New vaults derive their keys cheaply unless the suite asks for the built-in cost: at that cost
  // every create and unlock takes seconds of a core, and the suites make hundreds.
  const kdf = builtInKdf ? [] : ['--new-vault-kdf', E2E_VAULT_KDF];
  const started = await startChild({
    binary,
    args: (root) => ['--data-root', join(root, 'data'), ...assets, ...kdf, ...args],
    env,
    prefix: 'tessaryn-e2e-',
    what: 'the test host',
    done: (lines) => lines.length > 0,
  });
  const line = started.lines[0];
  const match = /^TESSARYN_TEST_HOST url=(http:\/\/127\.0\.0\.1:\d+\/) token=([0-9a-f]+)$/.exec(line);
  if (!match) {
    await started.stop().catch(() => {});
    throw new Error(`unexpected test host line: ${line}`);
  }
  const [, url, token] = match;

  const request = (path, { method = 'GET', body, token: sent = token, headers = {} } = {}) =>
    fetch(new URL(path, url), {
      method,
      headers: {
        ...(sent === null ? {} : { 'X-Tessaryn-Test-Token': sent }),
        ...(body === undefined ? {} : { 'Content-Type': 'application/json' }),
        ...headers,
      },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  const invoke = async (cmd, args = {}) => (await request('/__ipc/invoke', { method: 'POST', body: { cmd, args } })).json();

  const { root, env: childEnv, child, stop, stderr } = started;
  return { url, token, root, env: childEnv, child, request, invoke, stop, stderr };
}

/**
 * Reads a response's whole body; rejects when the connection ends before the body is complete.
 * Answers a Buffer.
 */
export function readBody(response) {
  return new Promise((resolveBody, reject) => {
    const chunks = [];
    response.on('data', (chunk) => chunks.push(chunk));
    response.on('end', () => resolveBody(Buffer.concat(chunks)));
    response.on('aborted', () => reject(Object.assign(new Error('the answer ended early'), { received: Buffer.concat(chunks) })));
    response.on('error', (error) => reject(Object.assign(error, { received: Buffer.concat(chunks) })));
    response.on('close', () => {
      if (!response.complete) reject(Object.assign(new Error('the answer ended early'), { received: Buffer.concat(chunks) }));
    });
  });
}

/**
 * Starts the fake services (`tessaryn-fakes`, with `https` under a fresh test CA, `args` added to
 * its arguments, e.g. ['--range-breached', 'password:42']) and reads their
 * NAME=value lines (tests/fakes/README.md). Answers
 *   env        the TESSARYN_* settings pointing the program at them (give it to startHost)
 *   origin, control, caFile
 *   send(path, { method, headers, body })   a request, answered at the response's headers with
 *                                            { status, headers, response } (readBody(response))
 *   request(path, options)                  the same with the whole body: { status, headers, body }
 *   script({ method, path, answer, times }), requests(), clock(), advanceClock(ms), setClock(ms)
 *   seedKeyVault({ account_id, vault_id, ... })   a vault the fake key service keeps (its name taken)
 *   stop()                                  ends them and answers the exit code
 */
export async function startFakes({ https: secure = false, args = [], binary = fakesPath() } = {}) {
  const started = await startChild({
    binary,
    args: () => [...(secure ? ['--https'] : []), ...args],
    prefix: 'tessaryn-fakes-',
    what: 'the fakes',
    // The control address is the last line.
    done: (lines) => lines.some((l) => l.startsWith('TESSARYN_FAKES_CONTROL=')),
  });
  const settings = {};
  for (const line of started.lines) {
    const eq = line.indexOf('=');
    if (eq <= 0) throw new Error(`unexpected fakes line: ${line}`);
    settings[line.slice(0, eq)] = line.slice(eq + 1);
  }
  const { TESSARYN_FAKES_CONTROL: control, ...env } = settings;
  const origin = new URL(control).origin;
  const caFile = env.TESSARYN_CA_FILE ?? null;
  const ca = caFile ? readFileSync(caFile) : undefined;

  const send = (path, { method = 'GET', headers = {}, body } = {}) =>
    new Promise((resolveHeaders, reject) => {
      const target = new URL(path, origin);
      const library = target.protocol === 'https:' ? https : http;
      const payload = body === undefined ? undefined : Buffer.isBuffer(body) ? body : Buffer.from(String(body));
      const req = library.request(
        target,
        {
          method,
          ca,
          agent: false,
          headers: { ...(payload ? { 'Content-Length': payload.length } : {}), ...headers },
        },
        (response) => resolveHeaders({ status: response.statusCode, headers: response.headers, response }),
      );
      req.on('error', reject);
      req.end(payload);
    });
  const request = async (path, options) => {
    const { status, headers, response } = await send(path, options);
    return { status, headers, body: await withTimeout(readBody(response), `the body of ${path}`) };
  };
  const controlCall = async (route, body) => {
    const answer = await request(`${new URL(control).pathname}${route}`, {
      method: body === undefined ? 'GET' : 'POST',
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const value = JSON.parse(answer.body.toString('utf8'));
    if (answer.status !== 200) throw new Error(`fakes ${route}: ${answer.status} ${value.error}`);
    return value;
  };

  return {
    env,
    origin,
    control,
    caFile,
    send,
    request,
    script: ({ method = '*', path, answer = {}, times = 1 }) => controlCall('/script', { method, path, answer, times }),
    requests: () => controlCall('/requests'),
    seedKeyVault: (vault) => controlCall('/keys/vaults', vault),
    clock: async () => (await controlCall('/clock')).now_ms,
    advanceClock: async (ms) => (await controlCall('/clock', { advance_ms: ms })).now_ms,
    setClock: async (ms) => (await controlCall('/clock', { now_ms: ms })).now_ms,
    // The sync service's state and its control routes (seed, fault, release, options).
    syncState: () => controlCall('/sync/state'),
    syncControl: (route, body) => controlCall(`/sync${route}`, body),
    stop: started.stop,
    stderr: started.stderr,
  };
}

// ---- the sync and key services of one origin: the real server, or the fakes standing in ----

/**
 * What answers /sync and /keys for the suites that start a service of their own (startServer):
 * 'server', the built tessaryn-server on its own data folder, or 'fakes', tessaryn-fakes with the
 * same routes (nothing kept across a restart, the fakes' clock for codes).
 */
export const SERVICE_PROGRAM = 'server';

/** The built server program: $TESSARYN_SERVER, else the one beside the test host. */
export function serverPath() {
  return process.env.TESSARYN_SERVER ?? join(dirname(testHostPath()), 'tessaryn-server');
}

/** A throw-away CA and a certificate for 127.0.0.1 and localhost signed by it, in `folder`. */
export async function makeTestCertificates(folder) {
  const run = promisify(execFile);
  const ssl = (...args) => run('openssl', args, { cwd: folder });
  await writeFile(join(folder, 'san.cnf'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n');
  await ssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '2',
    '-subj', '/CN=Tessaryn test CA', '-keyout', 'ca.key', '-out', 'ca.pem');
  await ssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-subj', '/CN=127.0.0.1',
    '-keyout', 'server.key', '-out', 'server.csr');
  await ssl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-days', '2',
    '-extfile', 'san.cnf', '-out', 'server.pem');
  return { caFile: join(folder, 'ca.pem'), certFile: join(folder, 'server.pem'), keyFile: join(folder, 'server.key') };
}

/** One line of the server's request log: { method, route, status }, or null for any other line. */
export function parseRequestLine(line) {
  const match = /\b(GET|POST|PUT|DELETE|PATCH|HEAD)\s+(\/\S*)\s+(\d{3})\b/.exec(line);
  return match ? { method: match[1], route: match[2], status: Number(match[3]) } : null;
}

/**
 * Starts the sync and key services of one origin (SERVICE_PROGRAM, or `program`): with `https`
 * under a throw-away CA, on `dataDir` (a fresh folder by default), `env` added to the server's
 * environment (its TESSARYN_SERVER_SYNC_TOKEN, when given, is the deployment's token). Answers
 *   env        the settings pointing a test host at it (give it to startHost)
 *   origin, caFile, syncToken, dataDir, durable (whether a restart keeps what it stored)
 *   request(path, { method, headers, body })   { status, headers, body (Buffer) } over HTTP or HTTPS,
 *              the path sent as given (dot segments and escapes kept)
 *   raw(bytes) what a fresh connection that is sent exactly these bytes receives (server only)
 *   now()      the services' time in ms (the real clock, or the fakes' clock), for authenticator codes
 *   logged()   the request log lines so far, parsed ({ method, route, status }), in order
 *   untilLogged(count, match)   resolves once `count` logged requests (since the start) fit `match`
 *   kill(signal)   ends the process now ('SIGKILL' by default) and answers once it is gone
 *   restart()  starts it again on the same data folder, port and settings
 *   stop()     SIGTERM, then removes its folders; answers the exit code
 */
export async function startServer({ https: secure = false, dataDir, env = {}, program = SERVICE_PROGRAM } = {}) {
  if (program === 'fakes') return fakesAsServer(secure);
  const root = await mkdtemp(join(tmpdir(), 'tessaryn-server-'));
  const data = dataDir ?? join(root, 'data');
  // Servers of one deployment (on a shared database) are given one token through `env`.
  const syncToken = env.TESSARYN_SERVER_SYNC_TOKEN ?? randomBytes(32).toString('hex');
  let tls = null;
  if (secure) {
    const folder = join(root, 'tls');
    await mkdir(folder, { recursive: true });
    tls = await makeTestCertificates(folder);
  }
  const childEnv = await isolatedEnv(root, {
    ...sanitizerDefaults(),
    TESSARYN_SERVER_SYNC_TOKEN: syncToken,
    ...(tls ? { TESSARYN_SERVER_TLS_CERT: tls.certFile, TESSARYN_SERVER_TLS_KEY: tls.keyFile } : {}),
    ...env,
  });
  const requests = [];
  const waiters = new Set();
  let child = null;
  let exited = null;
  let port = 0;
  let stderr = '';

  const spawnOnce = async () => {
    const started = spawn(serverPath(), ['serve', '--listen', `127.0.0.1:${port}`, '--data', data], {
      stdio: ['ignore', 'pipe', 'pipe'],
      env: childEnv,
    });
    child = started;
    exited = new Promise((resolveExit) => started.on('exit', (code, signal) => resolveExit(signal ? 128 : code)));
    let pending = '';
    started.stderr.on('data', (chunk) => {
      stderr += chunk;
      pending += chunk;
      const lines = pending.split('\n');
      pending = lines.pop();
      for (const line of lines) {
        const parsed = parseRequestLine(line);
        if (!parsed) continue;
        requests.push(parsed);
        for (const waiter of waiters) waiter();
      }
    });
    const address = await withTimeout(
      new Promise((resolveLine, reject) => {
        let out = '';
        started.stdout.on('data', (chunk) => {
          out += chunk;
          const match = /127\.0\.0\.1:([1-9]\d*)/.exec(out);
          if (match) resolveLine(Number(match[1]));
        });
        started.on('exit', () => reject(new Error(`the server ended early: ${stderr}`)));
        started.on('error', reject);
      }),
      'the address the server listens on',
    ).catch((error) => {
      started.kill('SIGKILL');
      throw error;
    });
    if (port === 0) port = address;
    assert.equal(address, port, 'the server listens on the port it was given');
  };

  const scheme = secure ? 'https' : 'http';
  const ca = tls ? readFileSync(tls.caFile) : undefined;
  const request = (path, { method = 'GET', headers = {}, body } = {}) =>
    withTimeout(
      new Promise((resolveAnswer, reject) => {
        const payload = body === undefined ? undefined : Buffer.isBuffer(body) ? body : Buffer.from(String(body));
        // The path goes out as given, dot segments and escapes kept (a URL would resolve them).
        const req = (secure ? https : http).request(
          {
            hostname: '127.0.0.1',
            port,
            path,
            method,
            ca,
            agent: false,
            headers: { ...(payload ? { 'Content-Length': payload.length } : {}), ...headers },
          },
          (response) =>
            readBody(response).then(
              (answer) => resolveAnswer({ status: response.statusCode, headers: response.headers, body: answer }),
              reject,
            ),
        );
        req.on('error', reject);
        req.end(payload);
      }),
      `${method} ${path}`,
    );
  // Bytes written as they are to a fresh connection (a head that lies, a body cut short); answers
  // the server's first answer as text, once it is whole (its head and Content-Length bytes) or the
  // connection closed.
  const raw = (bytes) =>
    withTimeout(
      new Promise((resolveText, reject) => {
        const socket = secure
          ? tlsConnect({ host: '127.0.0.1', port, ca, servername: 'localhost' })
          : netConnect({ host: '127.0.0.1', port });
        const chunks = [];
        socket.on(secure ? 'secureConnect' : 'connect', () => socket.write(bytes));
        const whole = () => {
          const text = Buffer.concat(chunks).toString('latin1');
          const end = text.indexOf('\r\n\r\n');
          if (end < 0) return false;
          const length = Number(/\r\ncontent-length:\s*(\d+)/i.exec(text.slice(0, end))?.[1] ?? 0);
          return text.length - end - 4 >= length;
        };
        socket.on('data', (chunk) => {
          chunks.push(chunk);
          if (whole()) socket.destroy();
        });
        socket.on('error', (error) => (chunks.length ? resolveText(Buffer.concat(chunks).toString('latin1')) : reject(error)));
        socket.on('close', () => resolveText(Buffer.concat(chunks).toString('latin1')));
        socket.setTimeout(TIMEOUT_MS / 2, () => socket.destroy());
      }),
      'a raw exchange',
    );
  const ready = async () => {
    const health = await request('/health');
    assert.equal(health.status, 200, `GET /health: ${health.status} ${health.body}`);
  };

  try {
    await spawnOnce();
    await ready();
  } catch (error) {
    await rm(root, { recursive: true, force: true });
    throw error;
  }

  const untilLogged = (count, match = () => true) =>
    withTimeout(
      new Promise((resolveCount) => {
        const check = () => {
          if (requests.filter(match).length < count) return;
          waiters.delete(check);
          resolveCount();
        };
        waiters.add(check);
        check();
      }),
      `${count} logged requests`,
    );
  const kill = async (signal = 'SIGKILL') => {
    child.kill(signal);
    return exited;
  };
  let stopped = null;
  const origin = `${scheme}://127.0.0.1:${port}`;
  return {
    env: {
      TESSARYN_SYNC_URL: `${origin}/sync`,
      TESSARYN_KEY_SERVICE_URL: `${origin}/keys`,
      TESSARYN_UPDATE_URL: `${origin}/updates`,
      TESSARYN_SYNC_TOKEN: syncToken,
      ...(tls ? { TESSARYN_CA_FILE: tls.caFile } : {}),
    },
    origin,
    caFile: tls?.caFile ?? null,
    syncToken,
    dataDir: data,
    durable: true,
    request,
    raw,
    now: async () => Date.now(),
    nextStep: async (atMs) => {
      while (Date.now() < atMs) await new Promise((r) => setTimeout(r, atMs - Date.now()));
      return Date.now();
    },
    // `tessaryn-server admin ARGS…` on the same data folder and settings; answers its standard output.
    admin: async (...args) =>
      (await promisify(execFile)(serverPath(), ['admin', ...args], { env: { ...childEnv, TESSARYN_SERVER_DATA: data } })).stdout,
    logged: () => [...requests],
    untilLogged,
    kill,
    restart: async () => {
      if (child.exitCode === null && child.signalCode === null) await kill('SIGTERM');
      await spawnOnce();
      await ready();
    },
    stop: () => {
      stopped ??= (async () => {
        const running = child.exitCode === null && child.signalCode === null;
        const code = running
          ? await withTimeout(kill('SIGTERM'), 'the server to end').catch((error) => {
              child.kill('SIGKILL');
              throw error;
            })
          : await exited;
        await rm(root, { recursive: true, force: true });
        return code;
      })();
      return stopped;
    },
    stderr: () => stderr,
  };
}

/**
 * A plain-HTTP pass-through on loopback in front of `target` (an http origin, e.g. a server's),
 * which can hold one exchange at a set point, so a test decides what the service has seen when it
 * is killed:
 *   origin     where to send the requests (the paths are passed on as they are)
 *   hold(method, path, { at })   the next request of that method and exact path (query aside) is
 *              held: at 'request' (default) before it is passed on, at 'answer' once the target
 *              answered, before the caller gets the answer. Answers { arrived, go }: `arrived`
 *              resolves when it is held, with { headers, body (Buffer) } and, at 'answer', the
 *              target's { status, answerHeaders, answer (Buffer) }; go() lets it go on
 *   seen()     every request passed on so far: [{ method, path, status }] (status 0 for none)
 *   stop()
 * A request the target does not answer (it was killed) gets no answer either: its connection is
 * closed, as with the service itself gone.
 */
export async function startHoldingProxy(target) {
  const base = new URL(target);
  const holds = [];
  const seen = [];
  const sockets = new Set();
  const forward = (request, body) =>
    new Promise((resolveAnswer) => {
      const headers = { ...request.headers, host: base.host, 'content-length': String(body.length) };
      delete headers.connection;
      delete headers['transfer-encoding'];
      const outgoing = http.request(
        { hostname: base.hostname, port: base.port, path: request.url, method: request.method, headers, agent: false },
        (response) =>
          readBody(response).then(
            (answer) => resolveAnswer({ status: response.statusCode, headers: response.headers, answer }),
            () => resolveAnswer(null),
          ),
      );
      outgoing.on('error', () => resolveAnswer(null));
      outgoing.end(body);
    });
  const server = http.createServer(async (request, response) => {
    const body = await readBody(request).catch(() => null);
    if (body === null) return;
    const path = request.url.split('?')[0];
    const at = holds.findIndex((h) => h.method === request.method && h.path === path);
    const hold = at < 0 ? null : holds.splice(at, 1)[0];
    if (hold?.at === 'request') {
      hold.reached({ headers: request.headers, body });
      await hold.released;
    }
    const answered = await forward(request, body);
    seen.push({ method: request.method, path, status: answered?.status ?? 0 });
    if (hold?.at === 'answer') {
      hold.reached({
        headers: request.headers,
        body,
        status: answered?.status ?? 0,
        answerHeaders: answered?.headers ?? {},
        answer: answered?.answer ?? null,
      });
      await hold.released;
    }
    if (!answered) {
      response.socket?.destroy();
      return;
    }
    const headers = { ...answered.headers };
    delete headers.connection;
    delete headers['transfer-encoding'];
    headers['content-length'] = String(answered.answer.length);
    response.writeHead(answered.status, headers);
    response.end(answered.answer);
  });
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  const port = await new Promise((resolveListen, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolveListen(server.address().port));
  });
  return {
    origin: `http://127.0.0.1:${port}`,
    hold: (method, path, { at = 'request' } = {}) => {
      let reached;
      let go;
      const arrived = new Promise((r) => (reached = r));
      const released = new Promise((r) => (go = r));
      holds.push({ method, path, at, reached, released });
      return { arrived: withTimeout(arrived, `${method} ${path} to be held`), go };
    },
    seen: () => [...seen],
    stop: () =>
      new Promise((resolveClose) => {
        for (const hold of holds.splice(0)) hold.reached = () => {};
        server.close(() => resolveClose());
        for (const socket of sockets) socket.destroy();
      }),
  };
}

/**
 * Authenticator codes of `secret` on `service`'s clock (startServer): code(...kinds) answers the
 * code of a 30-second step that no earlier code of these kinds of request used, since the server
 * refuses a code it already accepted for a kind (no kinds: every kind, so a step never used
 * before). When the step now was used, the fakes' clock is moved to the next one, and with the
 * real server the next step of the real clock is waited for (a wait on the clock itself, never on
 * another process).
 */
export function authenticatorCodes(service, secret) {
  const STEP_MS = 30_000;
  const used = new Map();  // kind → the last step it used; '*' for a code of every kind
  const lastOf = (kind) => used.get(kind) ?? -1;
  return async (...kinds) => {
    const asked = kinds.length ? kinds : ['*'];
    const taken = (step) =>
      asked.some((kind) => (kind === '*' ? [...used.values()].some((s) => s >= step) : Math.max(lastOf(kind), lastOf('*')) >= step));
    let now = await service.now();
    while (taken(Math.floor(now / STEP_MS))) now = await service.nextStep((Math.floor(now / STEP_MS) + 1) * STEP_MS);
    for (const kind of asked) used.set(kind, Math.floor(now / STEP_MS));
    return totp(secret, now);
  };
}

// ---- two devices syncing one vault through a running server ----


/**
 * The generation `tessaryn-server admin vaults` lists for a vault (columns: account, vault,
 * generation, bytes, updated, backups).
 */
export function storedGeneration(listing, vaultId) {
  const row = listing.split('\n').map((line) => line.split('\t')).find((cells) => cells[1] === vaultId);
  assert.ok(row, `no ${vaultId} in ${listing}`);
  return Number(row[2]);
}

/**
 * What each device was told the server now holds from it, from the answers of server_sync_auto
 * runs (one per device, in order): [{ device, generation, hash }] for the uploaded or merged ones.
 */
export function acknowledgedUploads(answers) {
  const told = answers.flatMap((answer, device) =>
    answer.ok && ['uploaded', 'merged'].includes(answer.value.status)
      ? [{ device, generation: answer.value.remote_generation, hash: answer.value.remote_hash }]
      : [],
  );
  for (const upload of told) assert.ok(Number.isInteger(upload.generation) && upload.hash, JSON.stringify(answers));
  return told;
}

/**
 * Two devices, each a test host of its own (A and B), and one vault of `account` that both sync
 * through `server` (startServer), with the test's own look at the service (code-issued tokens for
 * reading the vault's current file and the list of its backups). start() starts the hosts; pair()
 * has A create the vault, bind and upload, and B open a copy, be authorised by A and sync, until
 * both converge. `secret` is the authenticator's; the looks at the service go through `server`
 * unless another server of the same deployment is named.
 */
export function devicePair(server, { account, secret = randomBytes(20) }) {
  const credentials = { password: E2E_MASTER_PASSWORD, vaultPath: 'vault.enc' };
  const code = authenticatorCodes(server, secret);
  // Every title added on either device, none of which may go missing.
  const added = new Set();
  let a;
  let b;
  let vaultId;
  let observerToken;
  let observerBackupToken;

  const vaultFile = (host) => join(host.root, 'data', 'vaults', 'vault.enc');
  const digestOf = async (host) => createHash('sha256').update(await readFile(vaultFile(host))).digest('hex');
  const titlesOf = async (host) => (await invokeOk(host, 'get_vault_data')).records.map((r) => r.title).sort();
  const autoRound = (host) => host.invoke('server_sync_auto', { backupDir: '' });
  const vaultPath = () => `/sync/api/v1/sync/vaults/${encodeURIComponent(account)}/${encodeURIComponent(vaultId)}`;
  const add = async (host, title) => {
    await addRecordThroughHost(host, { title });
    added.add(title);
  };
  const served = async (through = server) => {
    const answer = await through.request(vaultPath(), {
      headers: { 'x-sync-token': through.syncToken, 'x-device-sync-token': observerToken },
    });
    assert.equal(answer.status, 200, `GET of the vault: ${answer.status} ${answer.body}`);
    return JSON.parse(answer.body.toString('utf8'));
  };
  // The digests of every upload the server keeps as a backup (each automatic upload is one).
  const servedBackups = async (through = server) => {
    const answer = await through.request(`${vaultPath()}/backups`, {
      headers: { 'x-sync-token': through.syncToken, 'x-backup-token': observerBackupToken },
    });
    assert.equal(answer.status, 200, `GET of the backups: ${answer.status} ${answer.body}`);
    return JSON.parse(answer.body.toString('utf8')).backups.map((entry) => entry.sha256_hash);
  };
  // Automatic rounds on both devices in turn until both answer "unchanged" (at most six rounds).
  const settle = async () => {
    const seen = [];
    for (let round = 0; round < 6; round++) {
      const statuses = [];
      for (const host of [a, b]) {
        const answer = await autoRound(host);
        assert.equal(answer.ok, true, `server_sync_auto: ${answer.error}`);
        statuses.push(answer.value.status);
      }
      seen.push(statuses);
      if (statuses.every((s) => s === 'unchanged')) return;
    }
    assert.fail(`no settled state after six rounds: ${JSON.stringify(seen)}`);
  };
  // The same records on both, every title ever added among them, and the server's file equal to
  // each device's file and to the digest each last synced.
  const expectConverged = async (through = server) => {
    const titles = await titlesOf(a);
    assert.deepEqual(await titlesOf(b), titles);
    for (const title of added) assert.ok(titles.includes(title), `"${title}" is lost: ${JSON.stringify(titles)}`);
    const current = await served(through);
    for (const host of [a, b]) {
      assert.equal(await digestOf(host), current.sha256_hash);
      assert.equal((await invokeOk(host, 'server_sync_status')).last_sync_hash, current.sha256_hash);
    }
  };

  const pair = async () => {
    await invokeOk(a, 'create_vault', credentials);
    await invokeOk(a, 'unlock_vault', credentials);
    for (const title of ['共同-网银', '共同-邮箱']) await add(a, title);
    // The binding and the first device's bootstrap take the one code the user typed.
    const bindCode = await code('totp', 'bootstrap');
    await invokeOk(a, 'server_sync_configure', {
      config: { sync_token: '', account_id: account, vault_id: '', totp_secret: secret.toString('base64'), totp_code: bindCode },
    });
    // Bound and bootstrapped, the switch needs no code of its own.
    const on = await invokeOk(a, 'server_sync_set_automatic', { enabled: true, totpCode: '', backupDir: '' });
    assert.equal(on.status, 'uploaded');
    vaultId = (await invokeOk(a, 'server_sync_status')).vault_id;
    assert.ok(vaultId);

    const credential = async (kind) => {
      const issued = await server.request(`${vaultPath()}/${kind}`, {
        method: 'POST',
        headers: { 'x-sync-token': server.syncToken, 'x-totp-code': await code(kind), 'content-type': 'application/json' },
        body: '{}',
      });
      assert.equal(issued.status, 200, `${kind}: ${issued.status} ${issued.body}`);
      return JSON.parse(issued.body.toString('utf8'));
    };
    observerToken = (await credential('device-sync-credential')).device_sync_token;
    observerBackupToken = (await credential('backup-credential')).backup_upload_token;
    assert.equal((await served()).sha256_hash, on.local_hash);

    // The user copies A's file to B, which never held this vault: its unlock asks for authorisation.
    await mkdir(join(b.root, 'data', 'vaults'), { recursive: true });
    await copyFile(vaultFile(a), vaultFile(b));
    const refusal = await invokeRefused(b, 'unlock_vault', credentials);
    assert.ok(refusal.startsWith('remote_restore_device_not_authorized'), refusal);
    const named = JSON.parse(refusal.slice(refusal.indexOf(':') + 1));
    assert.deepEqual([named.account_id, named.vault_id, named.new_device], [account, vaultId, true]);
    const asked = await invokeOk(b, 'begin_device_authorization', { serverUrl: '', accountId: account, vaultId });
    assert.equal((await invokeOk(b, 'device_authorization_status', { vaultId })).status, 'waiting_for_trusted_device');

    const pending = (await invokeOk(a, 'list_pending_device_authorizations', {})).find((p) => p.request_id === asked.request_id);
    assert.ok(pending, 'A sees B\'s request');
    assert.ok(pending.choices.includes(asked.matching_number));
    await queuePresence(a, 'confirm');
    await invokeOk(a, 'decide_device_authorization', {
      requestId: asked.request_id,
      decision: 'approve',
      selectedNumber: asked.matching_number,
    });
    assert.equal((await invokeOk(b, 'device_authorization_status', { vaultId })).status, 'approved');

    const opened = await invokeOk(b, 'unlock_vault', credentials);
    assert.equal(opened.server_sync.status, 'automatic_enable_prompt');
    const joined = await invokeOk(b, 'server_sync_set_automatic', { enabled: true, totpCode: '', backupDir: '' });
    assert.equal(joined.status, 'unchanged');
    assert.deepEqual(await titlesOf(b), await titlesOf(a));

    await add(a, 'A-新记录');
    await add(b, 'B-新记录');
    await settle();
    await expectConverged();
    assert.equal((await invokeOk(a, 'list_authorized_devices', {})).length, 2);
  };

  return {
    get a() {
      return a;
    },
    get b() {
      return b;
    },
    get vaultId() {
      return vaultId;
    },
    /** The tokens of the test's own look at the service (never to be logged). */
    get observerTokens() {
      return [observerToken, observerBackupToken];
    },
    secret,
    added,
    code,
    start: async () => {
      a = await startHost({ env: server.env });
      b = await startHost({ env: server.env });
    },
    stop: async () => {
      for (const host of [b, a]) if (host) assert.equal(await host.stop(), 0);
    },
    pair,
    add,
    autoRound,
    served,
    servedBackups,
    settle,
    expectConverged,
    /** Both lock, unlock again and still hold everything. */
    relock: async () => {
      for (const host of [a, b]) {
        await invokeOk(host, 'lock_vault');
        await invokeOk(host, 'unlock_vault', credentials);
      }
    },
  };
}

/**
 * A stand-in for the public breach API on loopback, for the server's exposure proxy: a request for
 * a path of `answers` gets that { status, headers, body }, any other 404; every request is kept
 * ({ method, url, headers }) in `seen`. Answers { url (the base for TESSARYN_SERVER_BREACH_URL,
 * ending in /api), seen, stop }.
 */
export async function startBreachStandIn(answers = {}) {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push({ method: req.method, url: req.url, headers: req.headers });
    req.resume();
    const answer = answers[req.url] ?? { status: 404, body: '' };
    res.writeHead(answer.status, { 'content-type': 'application/json', ...(answer.headers ?? {}) });
    res.end(answer.body ?? '');
  });
  await new Promise((resolveListen, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolveListen);
  });
  return {
    url: `http://127.0.0.1:${server.address().port}/api`,
    seen,
    stop: () =>
      new Promise((resolveClose) => {
        server.closeAllConnections();
        server.close(() => resolveClose());
      }),
  };
}

// The fakes in the server's place: the same routes and answers, kept in memory only.
async function fakesAsServer(secure) {
  const fakes = await startFakes({ https: secure });
  const refuse = () => {
    throw new Error('the fakes keep nothing across a restart: run this against tessaryn-server');
  };
  return {
    env: {
      TESSARYN_SYNC_URL: fakes.env.TESSARYN_SYNC_URL,
      TESSARYN_KEY_SERVICE_URL: fakes.env.TESSARYN_KEY_SERVICE_URL,
      TESSARYN_UPDATE_URL: fakes.env.TESSARYN_UPDATE_URL,
      TESSARYN_SYNC_TOKEN: fakes.env.TESSARYN_SYNC_TOKEN,
      ...(fakes.caFile ? { TESSARYN_CA_FILE: fakes.caFile } : {}),
    },
    origin: fakes.origin,
    caFile: fakes.caFile,
    syncToken: fakes.env.TESSARYN_SYNC_TOKEN,
    dataDir: null,
    durable: false,
    request: fakes.request,
    raw: refuse,
    now: fakes.clock,
    nextStep: (atMs) => fakes.setClock(atMs),
    admin: refuse,
    logged: () => [],
    untilLogged: refuse,
    kill: refuse,
    restart: refuse,
    stop: fakes.stop,
    stderr: fakes.stderr,
  };
}

/**
 * Headless Debian Chromium with a fresh, empty profile, no background traffic, and its own HOME
 * and XDG folders (removed again when it is closed).
 */
export async function launchChromium() {
  const root = await mkdtemp(join(tmpdir(), 'tessaryn-chromium-'));
  const env = await isolatedEnv(root);
  let browser;
  try {
    browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      headless: true,
      timeout: TIMEOUT_MS,
      env,
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    });
  } catch (error) {
    await rm(root, { recursive: true, force: true });
    throw error;
  }
  const close = browser.close.bind(browser);
  browser.close = async (...options) => {
    try {
      await close(...options);
    } finally {
      await rm(root, { recursive: true, force: true });
    }
  };
  return browser;
}

// ---- the page, and reaching the unlocked workspace through the vault screen ----

/** A master password the page's strength rule accepts. */
export const E2E_MASTER_PASSWORD = 'Tq7#mVx9!pLr2$wZ-e2e';

/**
 * Opens the page of the host in a fresh browser context (its own local storage) and waits until
 * the start sequence has rendered the version. Answers { context, page }.
 */
export async function openPage(browser, host, { contextOptions = {}, beforeLoad } = {}) {
  const context = await browser.newContext(contextOptions);
  const page = await context.newPage();
  page.setDefaultTimeout(TIMEOUT_MS);
  if (beforeLoad) await beforeLoad(page, context);
  await page.goto(`${host.url}?token=${host.token}`);
  await page.getByText(/^版本 /).first().waitFor();
  return { context, page };
}

/** Whether a request of the page is one of its commands to the back end. */
export const isPageCommand = (request) => request.method() === 'POST' && request.url().endsWith('/__ipc/invoke');

/**
 * Waits until the workspace is busy with nothing: while it is, its controls are disabled and other
 * actions only say "当前已有操作正在处理，请稍候。", so a user waits for its busy line to go.
 */
export async function untilIdle(page) {
  await page.getByRole('progressbar').waitFor({ state: 'hidden' });
}

/** The vault screen's status bar (or any status line) while it shows the text. */
export const statusShowing = (page, text) => page.locator('.status-bar, [role="status"]', { hasText: text }).first();

/** Waits until the vault screen's status bar (or any status line) shows the text. */
export async function waitForStatus(page, text) {
  await explained(page, statusShowing(page, text).waitFor(), `"${text}"`);
}

/**
 * Creates a local vault through the vault screen (the create tab when the page is not already
 * there) and unlocks it; ends in the unlocked workspace (its "锁定" button shown).
 * Answers { name, password }.
 */
export async function createAndUnlock(page, host, { password = E2E_MASTER_PASSWORD, name } = {}) {
  const vaultName = name ?? `E2E 保险箱 ${Date.now().toString(36)}`;
  const createHeading = page.getByRole('heading', { level: 2, name: '创建本地保险库' });
  const submit = page.locator('form.vault-form button[type="submit"]');
  // The start check may still be running; the create tab decides when it lands elsewhere.
  await page.locator('.vault-shell:not([data-phase="checking"])').waitFor();
  if (!(await createHeading.isVisible())) await page.getByRole('tab', { name: '创建新保险箱' }).click();
  await page.locator('.vault-shell[data-phase="create"]').waitFor();
  // The create tab picks a free file name after it switched; wait until the path is a free one.
  const pathField = page.getByLabel('保险箱文件保存位置');
  for (let tries = 0; ; tries += 1) {
    const path = await pathField.inputValue();
    const exists = await host.invoke('vault_exists', { vaultPath: path });
    if (path !== '' && exists.ok && exists.value === false) break;
    if (tries > 200) throw new Error(`no free vault path offered (last ${path})`);
    await page.waitForTimeout(50);
  }
  await page.getByLabel('保险箱名称').fill(vaultName);
  await page.getByLabel('主密码', { exact: true }).fill(password);
  await page.getByLabel('确认主密码', { exact: true }).fill(password);
  await submit.click();
  await explained(page, page.locator('.vault-shell[data-phase="unlock"]').waitFor(), 'the created vault to be offered for unlocking');
  await page.getByLabel('主密码', { exact: true }).fill(password);
  await submit.click();
  await explained(page, page.getByRole('button', { name: '锁定', exact: true }).waitFor(), 'the workspace');
  return { name: vaultName, password };
}

/** A wait that, when it fails, says what the page's status line showed. */
async function explained(page, waiting, what) {
  try {
    await waiting;
  } catch (error) {
    const status = await page
      .locator('.status-bar')
      .allInnerTexts()
      .catch(() => []);
    throw new Error(`waiting for ${what}; status line: ${JSON.stringify(status)}; ${error.message}`);
  }
}

/**
 * Fills the vault screen's create tab for a remote-assisted vault named `name` and opens its
 * authenticator binding. Answers { dialog, uri }: the binding dialog and the otpauth URI it shows.
 */
export async function openRemoteBinding(page, name, password = E2E_MASTER_PASSWORD) {
  await page.locator('.vault-shell:not([data-phase="checking"])').waitFor();
  await page.getByRole('tab', { name: '创建新保险箱' }).click();
  await page.locator('.vault-shell[data-phase="create"]').waitFor();
  await page.getByLabel('保险箱名称').fill(name);
  await page.getByLabel('主密码', { exact: true }).fill(password);
  await page.getByLabel('确认主密码', { exact: true }).fill(password);
  await page.getByLabel('高级安全模式：主密码 + 远程授权密钥').check();
  await page.getByRole('button', { name: '绑定 Google 验证器并创建' }).click();
  const dialog = page.getByRole('dialog', { name: '绑定 Google 验证器并创建保险箱' });
  const uri = await dialog.getByLabel('otpauth URI').inputValue();
  return { dialog, uri };
}

/** Unlocks the selected vault from the vault screen's unlock mode; ends in the workspace. */
export async function unlockWith(page, password = E2E_MASTER_PASSWORD) {
  await page.locator('.vault-shell[data-phase="unlock"]').waitFor();
  await page.getByLabel('主密码', { exact: true }).fill(password);
  await page.locator('form.vault-form button[type="submit"]').click();
  await explained(page, page.getByRole('button', { name: '锁定', exact: true }).waitFor(), 'the workspace');
}

/**
 * Unlocks the selected remote-assisted vault from the unlock mode with the master password and
 * the authenticator code `code`; ends in the workspace.
 */
export async function unlockRemoteWith(page, code, password = E2E_MASTER_PASSWORD) {
  await page.locator('.vault-shell[data-phase="unlock"]').waitFor();
  await page.getByLabel('主密码', { exact: true }).fill(password);
  await page.getByLabel('Google Authenticator 6 位验证码').first().fill(code);
  await page.locator('form.vault-form button[type="submit"]').click();
  await explained(page, page.getByRole('button', { name: '锁定', exact: true }).waitFor(), 'the workspace');
}

/** Locks the workspace with its "锁定" button; ends on the unlock mode. */
export async function lockWorkspace(page) {
  await page.getByRole('button', { name: '锁定', exact: true }).click();
  await page.locator('.vault-shell[data-phase="unlock"]').waitFor();
}

/** Queues the answer ('confirm' or 'cancel') of the host's next system identity check. */
export async function queuePresence(host, answer) {
  assert.equal((await host.request('/__test/presence', { method: 'POST', body: { answer } })).status, 200);
}

/** The page becoming visible again, which makes it ask for the device lists at once. */
export const becomeVisible = (page) => page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));

/**
 * The restore tab of a device that never held the vault `name`: looks it up with the code
 * `lookupCode()` answers, then restores it with the code of `restoreCode()` (another code: the
 * lookup's may not serve again), up to the request a trusted device must confirm. Answers the
 * two-digit number the page shows.
 */
export async function requestRestore(page, name, { lookupCode, restoreCode, password = E2E_MASTER_PASSWORD }) {
  await page.locator('.vault-shell:not([data-phase="checking"])').waitFor();
  await page.getByRole('tab', { name: '从云端恢复保险箱' }).click();
  await page.getByLabel('保险箱名字').fill(name);
  await page.getByLabel('主密码', { exact: true }).fill(password);
  await page.getByLabel('Google Authenticator 6 位验证码').fill(await lookupCode());
  await page.getByRole('button', { name: '查找云端保险箱' }).click();
  await page.getByRole('list', { name: '云端保险箱' }).getByText(name).waitFor();
  await page.getByLabel('Google Authenticator 6 位验证码').fill(await restoreCode());
  await page.getByRole('button', { name: '恢复并解锁' }).click();
  return (await page.locator('.device-authorization-card .matching-number').innerText()).trim();
}

// Opens the host's event stream for events named `name`; `take(count)` answers the next `count`
// payloads (events emitted while no stream was open are kept for the first one). Any other event
// on the stream fails the test.
export async function openEvents(host, name) {
  const stream = await host.request(`/__ipc/events?token=${host.token}`, { token: null });
  assert.equal(stream.status, 200);
  const reader = stream.body.getReader();
  let text = '';
  return {
    async take(count) {
      const frames = [];
      while (frames.length < count) {
        const end = text.indexOf('\n\n');
        if (end < 0) {
          const { value, done } = await reader.read();
          assert.ok(!done, 'the stream ended before the events');
          text += Buffer.from(value).toString('utf8');
          continue;
        }
        const frame = text.slice(0, end);
        text = text.slice(end + 2);
        if (frame.startsWith(':')) continue;  // the stream's keep-alive comment
        const [event, data] = frame.split('\n');
        assert.equal(event, `event: ${name}`);
        frames.push(JSON.parse(data.slice('data: '.length)));
      }
      return frames;
    },
    close: () => reader.cancel(),
  };
}

// The password-health scans' progress events.
export const openProgressEvents = (host) => openEvents(host, 'tessaryn://password-health-progress');

/**
 * Adds a record straight through the host's dispatcher, into the session the page unlocked
 * (the page sees it after its next reload of the vault view). Answers the masked record.
 */
/** Invokes a command on the host and gives its value; any refusal fails the test with its error. */
export async function invokeOk(host, cmd, args) {
  const answer = await host.invoke(cmd, args);
  assert.equal(answer.ok, true, `${cmd}: ${answer.error}`);
  return answer.value;
}

/** The error text of a command that must fail. */
export async function invokeRefused(host, cmd, args) {
  const answer = await host.invoke(cmd, args);
  assert.equal(answer.ok, false, `${cmd} answered ${JSON.stringify(answer.value)?.slice(0, 200)}`);
  return answer.error;
}

export async function addRecordThroughHost(host, { title, fields = {} }) {
  const view = await host.invoke('get_vault_data');
  if (!view.ok) throw new Error(`get_vault_data: ${view.error}`);
  const category = view.value.categories[0];
  const template = view.value.templates.find((t) => t.id === category?.default_template_id) ?? view.value.templates[0];
  const added = await host.invoke('add_record', {
    // Templates carry the title as a required field of their own as well.
    record: { category_id: category.id, template_id: template.id, title, fields: { title, ...fields } },
  });
  if (!added.ok) throw new Error(`add_record: ${added.error}`);
  return added.value;
}

/** The website template and a category that defaults to it: records the checks read as logins. */
export async function websiteTarget(host) {
  const view = await invokeOk(host, 'get_vault_data');
  const website = view.templates.find((t) => t.type === 'website');
  const category = view.categories.find((c) => c.default_template_id === website.id) ?? view.categories[0];
  return { category_id: category.id, template_id: website.id };
}

/** Everything the page keeps in local storage, as one text. */
export function localStorageText(page) {
  return page.evaluate(() =>
    Object.keys(localStorage)
      .map((key) => `${key}=${localStorage.getItem(key)}`)
      .join('\n'),
  );
}

/**
 * What a suite or a test runs against, started in order: the fake services when `fakes` is given
 * (startFakes' options, {} for the plain ones), one test host per entry of `hosts` (startHost's
 * options, or a function answering them when that host starts, for a host that needs something
 * made first; pointed at the fakes; one plain host by default, none for []) and Chromium unless
 * `browser` is false. Answers { fakes, host (the first), hosts, browser, onStop, stop }:
 * onStop(close) adds what was opened over them (a page, an event stream, a host started later),
 * closed first, the last added first; stop() then ends Chromium, the hosts in reverse and the fakes,
 * each host and the fakes with 0 at the end of their input. What started before a failed start is
 * ended again.
 */
export async function startWorld({ fakes: fakesOptions, hosts: hostOptions = [{}], browser: withBrowser = true } = {}) {
  const closers = [];
  const world = { fakes: undefined, host: undefined, hosts: [], browser: undefined };
  let stopped = null;
  world.onStop = (close) => closers.push(close);
  world.stop = () => {
    stopped ??= (async () => {
      const failures = [];
      const attempt = async (step) => {
        try {
          await step();
        } catch (error) {
          failures.push(error);
        }
      };
      for (const close of closers.splice(0).reverse()) await attempt(close);
      if (world.browser) await attempt(() => world.browser.close());
      for (const host of [...world.hosts].reverse())
        await attempt(async () => assert.equal(await host.stop(), 0, 'the test host ends with 0 at the end of its input'));
      if (world.fakes) await attempt(async () => assert.equal(await world.fakes.stop(), 0, 'the fakes end with 0 at the end of their input'));
      if (failures.length) throw failures[0];
    })();
    return stopped;
  };
  try {
    if (fakesOptions) world.fakes = await startFakes(fakesOptions);
    for (const entry of hostOptions) {
      const options = typeof entry === 'function' ? await entry() : entry;
      const env = { ...(world.fakes?.env ?? {}), ...(options.env ?? {}) };
      world.hosts.push(await startHost({ ...options, env }));
    }
    world.host = world.hosts[0];
    if (withBrowser) world.browser = await launchChromium();
  } catch (error) {
    await world.stop().catch(() => {});
    throw error;
  }
  return world;
}

/**
 * startWorld(options) for the enclosing suite: started before the suite's own set-up, which
 * `ready(world)` hands it to, and stopped after the suite's tests.
 */
export function worldForSuite(ready, options = {}) {
  let world;
  before(async () => {
    world = await startWorld(options);
    ready(world);
  });
  after(() => world?.stop());
}

/** Local preferences without the idle and focus locks, for tests that move the page clock. */
export const NO_PAGE_LOCKS = { tessaryn_idle_lock_minutes: '0', tessaryn_focus_lock_delay_seconds: '0' };

/** Opens the settings screen's cloud-sync section and waits for its status grid. */
export async function openSyncSection(page) {
  await page.getByRole('button', { name: '设置', exact: true }).first().click();
  await page.locator('.settings-section-header', { has: page.getByText('Tessaryn 云端跨平台同步', { exact: true }) }).click();
  await page.getByText(/^当前状态：/).waitFor();
}

/** A window large enough for the workspace's editor and lists without scrolling. */
export const WIDE_VIEWPORT = { viewport: { width: 1400, height: 1100 } };

/** Stored values written before the page's own script runs, on the first load only. */
export const storedBeforeLoad = (values) => async (_page, context) => {
  await context.addInitScript((entries) => {
    if (sessionStorage.getItem('__e2e_seeded')) return;
    sessionStorage.setItem('__e2e_seeded', '1');
    for (const [key, value] of entries) localStorage.setItem(key, value);
  }, Object.entries(values));
};

/** Polls until the check passes (a list redraws a moment after the store changes). */
export async function eventually(check, what) {
  const deadline = Date.now() + TIMEOUT_MS;
  let last;
  for (;;) {
    try {
      return await check();
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`${what}: ${last?.message}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Runs the extension simulator in the host's environment, with the data folder it was given as
// an argument; answers its standard output.
export async function extensionSim(host, args) {
  const binary = join(dirname(testHostPath()), 'tessaryn-extension-sim');
  const env = { ...host.env, TESSARYN_DATA_ROOT: join(host.root, 'data') };
  return (await promisify(execFile)(binary, args, { env, encoding: 'buffer' })).stdout;
}

// The simulator's report: "exit=N output_bytes=M frame=one|none", then the answer's body.
export async function extensionSimReport(host, args) {
  const text = (await extensionSim(host, args)).toString('utf8');
  const nl = text.indexOf('\n');
  const [, exit, bytes, frame] = /^exit=(\d+) output_bytes=(\d+) frame=(one|none)$/.exec(text.slice(0, nl));
  const body = text.slice(nl + 1);
  return { exit: Number(exit), outputBytes: Number(bytes), frame, answer: frame === 'one' ? JSON.parse(body) : null };
}

/** The built-in extension id of the product, allowed by every Chrome registration. */
export const DEFAULT_EXTENSION_ID = 'kbfknibhbpbibhgidichaojddakgdakm';

/**
 * Registers the browser integration through its command (the test host installs the real program
 * as the browser host in its own home and makes the bridge token) and answers
 *   status   the command's registration status
 *   ask(type, payload, { url, tab, frame })   one request of the extension through the installed
 *            host, answered with the simulator's report (extensionSimReport)
 */
export async function registerExtension(host, { chromeExtensionId = DEFAULT_EXTENSION_ID, edgeExtensionId = '' } = {}) {
  const status = await invokeOk(host, 'register_browser_integration', { chromeExtensionId, edgeExtensionId });
  const origin = `chrome-extension://${chromeExtensionId || edgeExtensionId}/`;
  const ask = (type, payload = {}, { url = 'https://www.example.com/login', tab, frame } = {}) =>
    extensionSimReport(host, [
      status.hostPath,
      ...['--origin', origin, '--type', type, '--url', url, '--payload', JSON.stringify(payload)],
      ...(tab === undefined ? [] : ['--tab', String(tab)]),
      ...(frame === undefined ? [] : ['--frame', String(frame)]),
    ]);
  return { status, ask };
}

// ---- signed update files (the tests' key pair, which the build makes) ----

const buildFolder = () => dirname(dirname(testHostPath()));
/** The installer tests' program: it plays the installer and smoke roles with the tests' key. */
export const UPDATE_TEST_PROBE = join(dirname(testHostPath()), 'tessaryn_update_test_probe');
export const UPDATE_TEST_PUBLIC_KEY = join(buildFolder(), 'src/update/update-test-key.pub');
const UPDATE_TEST_SEED = join(buildFolder(), 'src/update/update-test-key.seed');
const SIGN_UPDATE = join(dirname(testHostPath()), 'tessaryn-sign-update');

/** PROGRAM signed as VERSION with the tests' key, written to OUT. */
export const signUpdateFile = (version, program, out) =>
  promisify(execFile)(SIGN_UPDATE, ['sign', UPDATE_TEST_SEED, version, program, out]);

/** A release of VERSION in FOLDER whose pair is the probe: { path, bytes, program, desktop } (the members' bytes). */
export async function makeSignedRelease(folder, version) {
  const first = join(folder, `tessaryn-${version}`);
  const second = join(folder, `tessaryn-desktop-${version}`);
  await signUpdateFile(version, UPDATE_TEST_PROBE, first);
  await signUpdateFile(version, UPDATE_TEST_PROBE, second);
  const release = join(folder, `release-${version}.run`);
  await promisify(execFile)(SIGN_UPDATE, ['pack', UPDATE_TEST_SEED, version, first, second, release]);
  return { path: release, bytes: await readFile(release), program: await readFile(first), desktop: await readFile(second) };
}

/** The version host's document, as the update check reads it. */
export const versionDocument = (fields) =>
  JSON.stringify({
    app: 'Tessaryn',
    platform: 'linux-x64',
    latest_version: '0.1.85',
    min_supported_version: '0.1.0',
    download_url: '',
    sha256: '',
    release_notes_url: '',
    force_update: false,
    message: '',
    ...fields,
  });

// ---- the browser extension in a real Chromium ----

/** The built, unpacked extension: $TESSARYN_EXTENSION_DIR, else extension/dist of the checkout. */
export function extensionDir() {
  return resolve(process.env.TESSARYN_EXTENSION_DIR ?? join(repoRoot, 'extension/dist'));
}

/** The fakes' server certificate and key (under their throw-away CA), for a server of the test's own. */
export async function fakesTls(fakes) {
  if (!fakes.caFile) throw new Error('the fakes were started without https');
  const folder = dirname(fakes.caFile);
  return { cert: await readFile(join(folder, 'server.pem'), 'utf8'), key: await readFile(join(folder, 'server-key.pem'), 'utf8') };
}

/**
 * Web sites served on loopback for the extension: `sites` maps a host name (e.g.
 * 'login.example.test') to its pages, a path mapping to an HTML text or to a function
 * (request, body) => { status?, type?, body }. Every name is served over https (with `tls`, the
 * fakes' certificate) and over plain http, and Chromium reaches them at their default ports through
 * `chromiumArgs`: the names resolve to the two loopback servers, every other name resolves to
 * nothing, and the certificate is trusted by its key's hash in that profile only. Answers
 *   url(host, path, scheme)   the page's address ('https' unless told)
 *   chromiumArgs, stop()
 */
export async function startSites(sites, tls) {
  const handler = (request, response) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => {
      const host = (request.headers.host ?? '').replace(/:\d+$/, '');
      const path = new URL(request.url, 'http://x').pathname;
      const body = Buffer.concat(chunks).toString('utf8');
      const page = sites[host]?.[path];
      const answer = page === undefined ? { status: 404, body: 'not found' } : typeof page === 'function' ? page(request, body) : { body: page };
      response.writeHead(answer.status ?? 200, { 'Content-Type': answer.type ?? 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
      response.end(answer.body);
    });
  };
  const secure = https.createServer(tls, handler);
  const plain = http.createServer(handler);
  const listen = (server) => new Promise((resolveListen, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolveListen(server.address().port));
  });
  const [securePort, plainPort] = [await listen(secure), await listen(plain)];
  const rules = Object.keys(sites).flatMap((host) => [`MAP ${host}:443 127.0.0.1:${securePort}`, `MAP ${host}:80 127.0.0.1:${plainPort}`]);
  const spki = createHash('sha256')
    .update(new X509Certificate(tls.cert).publicKey.export({ type: 'spki', format: 'der' }))
    .digest('base64');
  const close = (server) => new Promise((resolveClose) => {
    server.close(() => resolveClose());
    server.closeAllConnections();
  });
  return {
    url: (host, path = '/', scheme = 'https') => `${scheme}://${host}${path}`,
    chromiumArgs: [`--host-resolver-rules=${[...rules, 'MAP * ~NOTFOUND', 'EXCLUDE 127.0.0.1'].join(', ')}`, `--ignore-certificate-errors-spki-list=${spki}`],
    stop: () => Promise.all([close(secure), close(plain)]),
  };
}

/**
 * Headless Chromium (the new headless mode) with the unpacked extension at `extension` loaded, as
 * the same user as `host`: its profile is `chromium` in the host's XDG config folder, where
 * Chromium keeps a user's profile and reads the user's native-messaging hosts
 * (`NativeMessagingHosts/` of the profile folder), so the host's registration is what it finds;
 * the native host it starts gets the host's environment and data folder. `args` are added (e.g.
 * startSites' chromiumArgs). Answers { context, userDataDir, worker() }: worker() answers the
 * extension's service worker, waiting for it to start.
 */
export async function launchWithExtension(host, { extension = extensionDir(), extensionId = DEFAULT_EXTENSION_ID, args = [] } = {}) {
  const userDataDir = join(host.env.XDG_CONFIG_HOME, 'chromium');
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    timeout: TIMEOUT_MS,
    env: { ...host.env, TESSARYN_DATA_ROOT: join(host.root, 'data') },
    // Playwright turns extensions off unless told otherwise.
    ignoreDefaultArgs: ['--disable-extensions'],
    args: [
      '--headless=new',
      `--load-extension=${extension}`,
      `--disable-extensions-except=${extension}`,
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...args,
    ],
  });
  context.setDefaultTimeout(TIMEOUT_MS);
  const origin = `chrome-extension://${extensionId}/`;
  const worker = async () =>
    context.serviceWorkers().find((w) => w.url().startsWith(origin)) ??
    (await context.waitForEvent('serviceworker', { predicate: (w) => w.url().startsWith(origin), timeout: TIMEOUT_MS }));
  return { context, userDataDir, worker };
}

/** The native-messaging host manifest Chromium finds in the profile folder: { link, target, manifest }. */
export async function nativeHostSeenBy(userDataDir, name = 'com.tessaryn.browser') {
  const link = join(userDataDir, 'NativeMessagingHosts', `${name}.json`);
  return { link, target: await readlink(link).catch(() => null), manifest: JSON.parse(await readFile(link, 'utf8')) };
}

/**
 * Files of the profile that belong to the extension's storage (chrome.storage, its IndexedDB,
 * local storage, cache and service-worker stores, the extension state) that hold any of `secrets`,
 * as UTF-8 or UTF-16: answers a list of "relative path: secret" lines (empty when none).
 */
export async function secretsInExtensionStorage(userDataDir, secrets, extensionId = DEFAULT_EXTENSION_ID) {
  const owned = (path) =>
    path.includes(extensionId) || /(^|\/)(Local Extension Settings|Sync Extension Settings|Extension State|Extension Rules|Extension Scripts|Local Storage|Session Storage|IndexedDB|Service Worker|Storage)(\/|$)/.test(path);
  const found = [];
  const walk = async (folder) => {
    for (const entry of await readdir(folder, { withFileTypes: true }).catch(() => [])) {
      const path = join(folder, entry.name);
      if (entry.isDirectory()) await walk(path);
      else if (entry.isFile() && owned(relative(userDataDir, path))) {
        const bytes = await readFile(path).catch(() => Buffer.alloc(0));
        for (const secret of secrets)
          if (bytes.includes(Buffer.from(secret, 'utf8')) || bytes.includes(Buffer.from(secret, 'utf16le')))
            found.push(`${relative(userDataDir, path)}: ${secret}`);
      }
    }
  };
  await walk(userDataDir);
  return found;
}

/**
 * Writes a minimal extension with the built extension's key (so its id) into `folder`, whose
 * service worker offers askHost(type, payload): one bridge request through the native host,
 * answered with the host's answer or { error } with the browser's reason, and remember(text),
 * which keeps the text in chrome.storage.local. Proves the road from Chromium to the host apart
 * from the real extension's own code, and that the storage scan finds what an extension stores.
 */
export async function writeProbeExtension(folder, from = extensionDir()) {
  const { key } = JSON.parse(await readFile(join(from, 'manifest.json'), 'utf8'));
  await mkdir(folder, { recursive: true });
  await writeFile(
    join(folder, 'manifest.json'),
    JSON.stringify({ manifest_version: 3, name: 'probe', version: '1', key: key.trim(), permissions: ['nativeMessaging', 'storage'], background: { service_worker: 'worker.js' } }),
  );
  await writeFile(
    join(folder, 'worker.js'),
    `self.askHost = (type, payload = null) => new Promise((resolveAnswer) => {
  const now = Math.floor(Date.now() / 1000);
  const nonce = Array.from(crypto.getRandomValues(new Uint8Array(24)), (b) => b.toString(16).padStart(2, '0')).join('');
  const request = { protocol_version: 1, message_type: type, request_id: 'probe-' + nonce.slice(0, 8), extension_id: chrome.runtime.id,
    browser: 'chrome', tab_id: 0, frame_id: 0, normalized_url: 'https://www.example.com/', issued_at: now, expires_at: now + 30, nonce, payload };
  chrome.runtime.sendNativeMessage('com.tessaryn.browser', request, (answer) => resolveAnswer(answer ?? { error: chrome.runtime.lastError?.message }));
});
self.remember = (text) => chrome.storage.local.set({ kept: text });`,
  );
  return folder;
}

/** A small login page: a user name and a password in a form posted to `action`. */
export const loginPage = (heading = '登录', action = '/session') => `<!doctype html>
<html lang="zh-CN"><meta charset="utf-8"><title>${heading}</title>
<h1>${heading}</h1>
<form method="post" action="${action}">
  <label>用户名 <input name="username" autocomplete="username"></label>
  <label>密码 <input type="password" name="password" autocomplete="current-password"></label>
  <button type="submit">登录</button>
</form>
</html>`;

const signedIn = () => ({ body: '<!doctype html><html lang="zh-CN"><meta charset="utf-8"><title>已登录</title><p>已登录</p></html>' });

/**
 * The sites of the extension suite and its bench (startSites' map):
 *   login.example.test   /login (a top-frame form), /framed (the same form in a same-origin frame),
 *                        /late (fields without a form element, added when the page's addLogin()
 *                        is called), /elsewhere (a form that posts to portal.example.test),
 *                        /session (where the forms post)
 *   portal.example.test  / (login.example.test's form in a cross-origin frame)
 *   signup.example.test  /login and /session, for a login the vault does not know yet
 * The http page for an https record is login.example.test's /login over http.
 */
export function loginSites() {
  return {
    'login.example.test': {
      '/login': loginPage(),
      '/session': signedIn,
      '/elsewhere': loginPage('登录', 'https://portal.example.test/session'),
      '/framed': `<!doctype html><html lang="zh-CN"><meta charset="utf-8"><title>框架</title>
<h1>带登录框架的页面</h1>
<iframe src="/login" title="登录框架" width="600" height="300"></iframe></html>`,
      '/late': `<!doctype html><html lang="zh-CN"><meta charset="utf-8"><title>稍后出现</title>
<h1>稍后出现的登录</h1>
<div id="slot"></div>
<script>
  window.addLogin = () => {
    document.getElementById('slot').innerHTML =
      '<label>用户名 <input name="username" autocomplete="username"></label>' +
      '<label>密码 <input type="password" name="password" autocomplete="current-password"></label>' +
      '<button type="button">登录</button>';
  };
</script></html>`,
    },
    'portal.example.test': {
      '/session': signedIn,
      '/': `<!doctype html><html lang="zh-CN"><meta charset="utf-8"><title>门户</title>
<h1>嵌入其他网站登录框的门户</h1>
<iframe src="https://login.example.test/login" title="登录框架" width="600" height="300"></iframe></html>`,
    },
    'signup.example.test': { '/login': loginPage('新网站登录'), '/session': signedIn },
  };
}

/**
 * What the extension draws into a page (its icon and list live in closed shadow roots, out of the
 * page's reach and so out of Playwright's locators too), read and clicked through the DevTools
 * protocol the way a user sees and clicks them:
 *   elements()            every element inside a closed shadow root, in document order, with
 *                         { name (tag), attributes, text (its whole text), frame (0 for the top
 *                         document, 1… for the frames' documents in order), backendNodeId }
 *   find(match)           the innermost such element for which match(element) holds, or null
 *   waitFor(match, what)  the same, waiting until there is one
 *   click(element)        a real mouse click at the centre of its box (fails when it has none)
 *   close()
 */
export async function extensionOverlay(page) {
  const cdp = await page.context().newCDPSession(page);
  const textOf = (node) =>
    node.nodeType === 3 ? node.nodeValue : [...(node.shadowRoots ?? []), ...(node.children ?? [])].map(textOf).join('');
  const elements = async () => {
    const { root } = await cdp.send('DOM.getDocument', { depth: -1, pierce: true });
    const found = [];
    let frames = 0;
    const walk = (node, inClosed, frame, ancestors) => {
      if (node.nodeType === 1 && inClosed) {
        const attributes = {};
        for (let i = 0; i + 1 < (node.attributes ?? []).length; i += 2) attributes[node.attributes[i]] = node.attributes[i + 1];
        const text = textOf(node).replace(/\s+/g, ' ').trim();
        found.push({ name: node.localName, attributes, text, frame, backendNodeId: node.backendNodeId, ancestors });
      }
      const inside = [...ancestors, node.backendNodeId];
      for (const shadow of node.shadowRoots ?? []) walk(shadow, inClosed || shadow.shadowRootType === 'closed', frame, inside);
      for (const child of node.children ?? []) walk(child, inClosed, frame, inside);
      if (node.contentDocument) walk(node.contentDocument, false, ++frames, []);
    };
    walk(root, false, 0, []);
    return found;
  };
  // The first match that holds no other match: the button itself rather than the list around it.
  const find = async (match) => {
    const all = (await elements()).filter(match);
    const holders = new Set(all.flatMap((e) => e.ancestors));
    return all.find((e) => !holders.has(e.backendNodeId)) ?? null;
  };
  // A real mouse click at the centre of the element's box; fails, clicking nothing, when it has none.
  const click = async (element) => {
    const { quads } = await cdp.send('DOM.getContentQuads', { backendNodeId: element.backendNodeId }).catch(() => ({ quads: [] }));
    assert.ok(quads.length > 0, 'the element has a box');
    const [x1, y1, x2, y2, x3, y3, x4, y4] = quads[0];
    await page.mouse.click((x1 + x2 + x3 + x4) / 4, (y1 + y2 + y3 + y4) / 4);
  };
  return {
    elements,
    find,
    waitFor: (match, what) => eventually(async () => (await find(match)) ?? assert.fail(`no ${what} yet`), what),
    click,
    close: () => cdp.detach().catch(() => {}),
  };
}

/**
 * The content script's own world in each frame of `page` (the extension's isolated world, which
 * the page cannot see), reached through the DevTools protocol:
 *   frameIds()                       the page's frames, top first: [{ id, url }]
 *   ran(frameId)                     whether the content script has run in that frame: its world
 *                                    exists and its entry has finished (it leaves the bench's
 *                                    cost reader behind as its last step)
 *   evaluate(frameId, expression)    the expression's value in that world (awaited)
 *   close()
 * Open it before the page loads what is to be watched.
 */
export async function contentScriptWorlds(page, extensionId = DEFAULT_EXTENSION_ID) {
  const cdp = await page.context().newCDPSession(page);
  const worlds = new Map();
  cdp.on('Runtime.executionContextCreated', ({ context }) => {
    if (context.auxData?.type === 'isolated' && context.origin === `chrome-extension://${extensionId}`) worlds.set(context.id, context.auxData.frameId);
  });
  cdp.on('Runtime.executionContextDestroyed', ({ executionContextId }) => worlds.delete(executionContextId));
  cdp.on('Runtime.executionContextsCleared', () => worlds.clear());
  await cdp.send('Runtime.enable');
  const frameIds = async () => {
    const { frameTree } = await cdp.send('Page.getFrameTree');
    const flat = (node) => [{ id: node.frame.id, url: node.frame.url }, ...(node.childFrames ?? []).flatMap(flat)];
    return flat(frameTree);
  };
  const evaluate = async (frameId, expression) => {
    const contextId = [...worlds].find(([, frame]) => frame === frameId)?.[0];
    if (contextId === undefined) throw new Error(`no content script world in frame ${frameId}`);
    const { result, exceptionDetails } = await cdp.send('Runtime.evaluate', { expression, contextId, awaitPromise: true, returnByValue: true });
    if (exceptionDetails) throw new Error(`in the content script's world: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`);
    return result.value;
  };
  return {
    frameIds,
    evaluate,
    ran: (frameId) => evaluate(frameId, "typeof tessarynContentCost === 'function'").catch(() => false),
    close: () => cdp.detach().catch(() => {}),
  };
}

/**
 * The extension's inline icon and list in `page`, as a user meets them (extensionOverlay):
 *   icons(frame)             the icons in that frame's fields (0: the top document), in order
 *   waitForIcons(frame, n)   the icons, once there are n
 *   open(frame)              clicks the last icon of the frame (the password field's) and answers
 *                            the list once it has its answer (no longer "正在读取...")
 *   list(frame)              the list as it shows now, or null
 *   rows(frame)              the matches its list shows now: [{ title, user, element }]
 *   press(title, label, frame)   clicks the button `label` on the match with that title
 *   choose(title, frame)     press(title, '填写', frame)
 *   click(element), overlay, close()
 */
export async function inlineList(page) {
  const overlay = await extensionOverlay(page);
  const isIcon = (frame) => (e) => e.name === 'button' && e.attributes['aria-label'] === '用 Tessaryn 填写' && e.frame === frame;
  const isList = (frame) => (e) => e.attributes.role === 'dialog' && e.frame === frame;
  const icons = async (frame = 0) => (await overlay.elements()).filter(isIcon(frame));
  const list = (frame = 0) => overlay.find(isList(frame));
  const within = (all, holder) => all.filter((e) => e.ancestors.includes(holder.backendNodeId));
  // One look at the frame's list, as it is drawn now.
  const rows = async (frame = 0) => {
    const all = await overlay.elements();
    const shown = all.filter(isList(frame)).at(-1);
    if (!shown) return [];
    return within(all, shown)
      .filter((e) => e.attributes.class === 'match')
      .map((row) => {
        const inside = within(all, row);
        return { title: inside.find((e) => e.attributes.class === 'title')?.text, user: inside.find((e) => e.attributes.class === 'user')?.text, element: row };
      });
  };
  // The list draws its rows anew when it renews their grants: the row is looked up at each try.
  const press = (title, label, frame = 0) =>
    eventually(async () => {
      const row = (await rows(frame)).find((r) => r.title === title);
      assert.ok(row, `a match titled ${title}`);
      const button = within(await overlay.elements(), row.element).find((e) => e.name === 'button' && e.text === label);
      assert.ok(button, `"${label}" beside ${title}`);
      await overlay.click(button);
    }, `"${label}" beside ${title}`);
  return {
    overlay,
    icons,
    waitForIcons: (frame, n) =>
      eventually(async () => {
        const found = await icons(frame);
        assert.equal(found.length, n, `the icons in frame ${frame}`);
        return found;
      }, `${n} icons in frame ${frame}`),
    list,
    rows,
    async open(frame = 0) {
      await eventually(async () => {
        const found = await icons(frame);
        assert.ok(found.length > 0, `an icon in frame ${frame}`);
        await overlay.click(found.at(-1));
      }, `the icon in frame ${frame}`);
      return overlay.waitFor((e) => isList(frame)(e) && !e.text.includes('正在读取'), 'the list with its answer');
    },
    press,
    choose: (title, frame = 0) => press(title, '填写', frame),
    click: (element) => overlay.click(element),
    close: () => overlay.close(),
  };
}
