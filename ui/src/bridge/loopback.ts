import { EventHub, openEnvelope, rejectionText, type Transport } from './transport';

export interface EventSourceLike {
  addEventListener(type: string, listener: (event: MessageEvent) => void): void;
  close(): void;
}

export interface LoopbackOptions {
  /** Origin of the test host, e.g. "http://127.0.0.1:43210". */
  origin: string;
  token: string;
  fetch?: typeof fetch;
  openEvents?: (url: string) => EventSourceLike;
}

/**
 * The loopback test host: commands are POSTed to /__ipc/invoke with the test token, events come
 * as server-sent events from /__ipc/events (EventSource cannot send headers, so the token goes in
 * the query there).
 */
export function createLoopbackTransport(options: LoopbackOptions): Transport {
  const doFetch = options.fetch ?? fetch.bind(globalThis);
  const openEvents = options.openEvents ?? ((url: string) => new EventSource(url));
  const hub = new EventHub();
  const wired = new Set<string>();
  let source: EventSourceLike | null = null;

  return {
    async invoke(cmd, args) {
      let response: Response;
      try {
        response = await doFetch(`${options.origin}/__ipc/invoke`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'X-Tessaryn-Test-Token': options.token },
          body: JSON.stringify({ cmd, args }),
        });
      } catch (error) {
        throw `network: ${rejectionText(error)}`;
      }
      const text = await response.text().catch(() => '');
      try {
        return openEnvelope(text);
      } catch (error) {
        if (error === 'bridge_response_invalid' && !response.ok) throw `bridge_http_${response.status}`;
        throw error;
      }
    },
    listen(event, handler) {
      source ??= openEvents(`${options.origin}/__ipc/events?token=${encodeURIComponent(options.token)}`);
      if (!wired.has(event)) {
        wired.add(event);
        source.addEventListener(event, (message) => {
          let payload: unknown;
          try {
            payload = JSON.parse(String(message.data));
          } catch {
            return;
          }
          hub.emit(event, payload);
        });
      }
      return hub.add(event, handler);
    },
  };
}

/**
 * Takes the test token from the page address once and removes it from the address, so it does
 * not linger in the history or leak to anything that reads the URL later.
 */
export function takeTokenFromAddress(win: Pick<Window, 'location' | 'history'>): string | null {
  const url = new URL(win.location.href);
  const token = url.searchParams.get('token');
  if (token === null) return null;
  url.searchParams.delete('token');
  win.history.replaceState(win.history.state, '', `${url.pathname}${url.search}${url.hash}`);
  return token;
}
