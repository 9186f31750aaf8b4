import { describe, expect, it, vi } from 'vitest';
import { createBridge, selectTransport, subscribe } from './bridge';
import { createLoopbackTransport, takeTokenFromAddress, type EventSourceLike } from './loopback';
import { createMemoryTransport } from './memory';
import { openEnvelope } from './transport';
import { createWebKitTransport, type WebKitWindow } from './webkit';

describe('openEnvelope', () => {
  it.each([
    ['an object', { ok: true, value: { a: 1 } }, { a: 1 }],
    ['JSON text', '{"ok":true,"value":[1,2]}', [1, 2]],
    ['a unit result', '{"ok":true}', null],
  ])('resolves the value of %s', (_name, answer, value) => {
    expect(openEnvelope(answer)).toEqual(value);
  });

  it.each([
    ['a failure', { ok: false, error: '保险库未解锁' }, '保险库未解锁'],
    ['failure text', '{"ok":false,"error":"remote_restore_auth_failed"}', 'remote_restore_auth_failed'],
    ['text that is not JSON', 'oops', 'bridge_response_invalid'],
    ['no ok member', { value: 1 }, 'bridge_response_invalid'],
    ['a failure without text', { ok: false, error: 42 }, 'bridge_response_invalid'],
    ['null', null, 'bridge_response_invalid'],
  ])('rejects %s with plain text', (_name, answer, text) => {
    expect(() => openEnvelope(answer)).toThrow();
    try {
      openEnvelope(answer);
    } catch (error) {
      expect(error).toBe(text);
    }
  });
});

function fakeWebKit(answer: (message: unknown) => Promise<unknown>) {
  const posted: Array<[string, unknown]> = [];
  const win: WebKitWindow = {
    webkit: {
      messageHandlers: {
        tessaryn: { postMessage: (message) => (posted.push(['tessaryn', message]), answer(message)) },
        tessarynReady: { postMessage: (message) => void posted.push(['tessarynReady', message]) },
      },
    },
  };
  return { win, posted };
}

describe('WebKit transport', () => {
  it('posts {cmd, args} and resolves the value; rejects with the error text', async () => {
    const { win, posted } = fakeWebKit(async (message) => {
      const { cmd } = message as { cmd: string };
      return cmd === 'vault_exists' ? '{"ok":true,"value":true}' : { ok: false, error: '保险库未解锁' };
    });
    const bridge = createBridge(createWebKitTransport(win));
    await expect(bridge.invokeCommand('vault_exists', { vaultPath: 'vault.enc' })).resolves.toBe(true);
    await expect(bridge.invokeCommand('get_vault_data')).rejects.toBe('保险库未解锁');
    expect(posted.filter(([name]) => name === 'tessaryn').map(([, m]) => m)).toEqual([
      { cmd: 'vault_exists', args: { vaultPath: 'vault.enc' } },
      { cmd: 'get_vault_data', args: {} },
    ]);
  });

  it('turns a rejected post into text', async () => {
    const { win } = fakeWebKit(async () => {
      throw new Error('handler gone');
    });
    await expect(createWebKitTransport(win).invoke('x', {})).rejects.toBe('handler gone');
  });

  it('installs the event entry before telling the shell it is ready', () => {
    const { win, posted } = fakeWebKit(async () => ({ ok: true }));
    let emitAtReady: unknown;
    win.webkit!.messageHandlers!.tessarynReady = {
      postMessage: () => {
        emitAtReady = win.__tessarynEmit;
        posted.push(['tessarynReady', null]);
      },
    };
    const transport = createWebKitTransport(win);
    expect(typeof emitAtReady).toBe('function');
    const seen: unknown[] = [];
    const stop = transport.listen('tessaryn://download-progress', (payload) => seen.push(payload));
    win.__tessarynEmit!('tessaryn://download-progress', { percent: 5 });
    win.__tessarynEmit!('tessaryn://other', 1);
    stop();
    win.__tessarynEmit!('tessaryn://download-progress', { percent: 6 });
    expect(seen).toEqual([{ percent: 5 }]);
  });

  it('keeps other handlers running when one throws', () => {
    const { win } = fakeWebKit(async () => ({ ok: true }));
    const transport = createWebKitTransport(win);
    const seen: string[] = [];
    vi.spyOn(console, 'error').mockImplementation(() => {});
    transport.listen('e', () => {
      throw new Error('boom');
    });
    transport.listen('e', () => seen.push('second'));
    win.__tessarynEmit!('e', null);
    expect(seen).toEqual(['second']);
  });
});

class FakeEventSource implements EventSourceLike {
  static opened: FakeEventSource[] = [];
  listeners = new Map<string, Array<(event: MessageEvent) => void>>();
  constructor(readonly url: string) {
    FakeEventSource.opened.push(this);
  }
  addEventListener(type: string, listener: (event: MessageEvent) => void) {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), listener]);
  }
  close() {}
  deliver(type: string, data: string) {
    for (const listener of this.listeners.get(type) ?? []) listener(new MessageEvent(type, { data }));
  }
}

describe('loopback transport', () => {
  function host(respond: (body: unknown) => Response | Promise<Response>) {
    const requests: Array<{ url: string; init: RequestInit }> = [];
    const fetch = vi.fn(async (url: string | URL | Request, init?: RequestInit) => {
      requests.push({ url: String(url), init: init! });
      return respond(JSON.parse(String(init!.body)));
    }) as unknown as typeof globalThis.fetch;
    FakeEventSource.opened = [];
    const transport = createLoopbackTransport({
      origin: 'http://127.0.0.1:4100',
      token: 't0k',
      fetch,
      openEvents: (url) => new FakeEventSource(url),
    });
    return { transport, requests };
  }

  it('POSTs the command with the token header and reads the envelope', async () => {
    const { transport, requests } = host(() => new Response('{"ok":true,"value":"/data/vault.enc"}'));
    await expect(transport.invoke('resolved_vault_path', { vaultPath: 'vault.enc' })).resolves.toBe('/data/vault.enc');
    expect(requests[0].url).toBe('http://127.0.0.1:4100/__ipc/invoke');
    expect(requests[0].init.method).toBe('POST');
    expect((requests[0].init.headers as Record<string, string>)['X-Tessaryn-Test-Token']).toBe('t0k');
    expect(JSON.parse(String(requests[0].init.body))).toEqual({ cmd: 'resolved_vault_path', args: { vaultPath: 'vault.enc' } });
  });

  it.each([
    ['a failure envelope', () => new Response('{"ok":false,"error":"创建保险库失败"}', { status: 200 }), '创建保险库失败'],
    ['a failure envelope with an error status', () => new Response('{"ok":false,"error":"x"}', { status: 400 }), 'x'],
    ['an error status without an envelope', () => new Response('forbidden', { status: 403 }), 'bridge_http_403'],
  ])('rejects %s with text', async (_name, respond, text) => {
    const { transport } = host(respond);
    await expect(transport.invoke('c', {})).rejects.toBe(text);
  });

  it('reports an unreachable host as a network failure', async () => {
    const { transport } = host(() => {
      throw new TypeError('Failed to fetch');
    });
    await expect(transport.invoke('c', {})).rejects.toBe('network: Failed to fetch');
  });

  it('opens one event stream and delivers parsed payloads by event name', () => {
    const { transport } = host(() => new Response('{}'));
    const seen: unknown[] = [];
    transport.listen('tessaryn://emergency-lock', (payload) => seen.push(['lock', payload]));
    transport.listen('tessaryn://download-progress', (payload) => seen.push(['progress', payload]));
    expect(FakeEventSource.opened.map((s) => s.url)).toEqual(['http://127.0.0.1:4100/__ipc/events?token=t0k']);
    const source = FakeEventSource.opened[0];
    source.deliver('tessaryn://download-progress', '{"received":10}');
    source.deliver('tessaryn://download-progress', 'not json');
    source.deliver('tessaryn://emergency-lock', 'null');
    expect(seen).toEqual([
      ['progress', { received: 10 }],
      ['lock', null],
    ]);
  });
});

describe('takeTokenFromAddress', () => {
  it('reads the token once and drops it from the address, keeping the rest', () => {
    window.history.replaceState(null, '', '/index.html?token=abc&x=1#top');
    expect(takeTokenFromAddress(window)).toBe('abc');
    expect(window.location.search).toBe('?x=1');
    expect(window.location.hash).toBe('#top');
    expect(takeTokenFromAddress(window)).toBeNull();
  });
});

describe('selectTransport', () => {
  it('prefers the desktop window when its handler exists', async () => {
    const { win } = fakeWebKit(async () => ({ ok: true, value: 'webkit' }));
    const transport = selectTransport(Object.assign(Object.create(window), win));
    await expect(transport.invoke('x', {})).resolves.toBe('webkit');
  });

  it('refuses every command when no back end can be reached', async () => {
    // jsdom serves the page from localhost, not from the loopback test host.
    await expect(selectTransport(window).invoke('x', {})).rejects.toBe('bridge_unavailable');
  });
});

describe('memory transport', () => {
  it('passes values through JSON and rejects with text', async () => {
    const received: unknown[] = [];
    const memory = createMemoryTransport({
      echo: (args) => (received.push(args), { when: new Date(0), nothing: undefined }),
      fail: () => {
        throw new Error('保险库未解锁');
      },
    });
    const args = { list: [1] };
    await expect(memory.invoke('echo', args)).resolves.toEqual({ when: '1970-01-01T00:00:00.000Z' });
    expect(received[0]).not.toBe(args);
    await expect(memory.invoke('fail', {})).rejects.toBe('保险库未解锁');
    await expect(memory.invoke('missing', {})).rejects.toBe('unknown command missing');
    expect(memory.calls.map((c) => c.cmd)).toEqual(['echo', 'fail', 'missing']);
  });
});

describe('subscribe', () => {
  it('removes a subscription that completes after its owner went away', async () => {
    let resolveListen!: (stop: () => void) => void;
    const stopped = vi.fn();
    const handler = vi.fn();
    const bridge = {
      invokeCommand: vi.fn(),
      listenEvent: vi.fn((_event: string, h: (p: unknown) => void) => {
        void h;
        return new Promise<() => void>((resolve) => (resolveListen = resolve));
      }),
    };
    const stop = subscribe(bridge, 'tessaryn://download-progress', handler);
    stop();
    resolveListen(stopped);
    await Promise.resolve();
    await Promise.resolve();
    expect(stopped).toHaveBeenCalledOnce();
  });

  it('delivers until stopped', async () => {
    const memory = createMemoryTransport();
    const seen: unknown[] = [];
    const stop = subscribe(createBridge(memory), 'e', (payload) => seen.push(payload));
    memory.emit('e', 1);
    stop();
    memory.emit('e', 2);
    expect(seen).toEqual([1]);
  });
});
