import { createLoopbackTransport, takeTokenFromAddress } from './loopback';
import type { CommandArgs, EventHandler, Transport } from './transport';
import { createWebKitTransport, hasWebKitBridge, type WebKitWindow } from './webkit';

export interface Bridge {
  /** Calls one command; resolves to its JSON result (null without one), rejects with its error text. */
  invokeCommand<T = unknown>(cmd: string, args?: CommandArgs): Promise<T>;
  /** Subscribes to an event; resolves to the unsubscribe operation. */
  listenEvent(event: string, handler: EventHandler): Promise<() => void>;
}

export function createBridge(transport: Transport): Bridge {
  return {
    invokeCommand: <T>(cmd: string, args: CommandArgs = {}) => transport.invoke(cmd, args) as Promise<T>,
    listenEvent: async (event, handler) => transport.listen(event, handler),
  };
}

/**
 * Subscribes on behalf of an owner that may go away before the subscription completes: the
 * answer stops the subscription, and one that completes afterwards is removed at once.
 */
export function subscribe(bridge: Bridge, event: string, handler: EventHandler): () => void {
  let stopped = false;
  let unsubscribe: (() => void) | null = null;
  bridge.listenEvent(event, (payload) => {
    if (!stopped) handler(payload);
  }).then(
    (stop) => {
      if (stopped) stop();
      else unsubscribe = stop;
    },
    (error) => console.error('event subscription failed', event, error),
  );
  return () => {
    stopped = true;
    unsubscribe?.();
    unsubscribe = null;
  };
}

/** A transport that refuses everything, for a page opened where no back end answers. */
function unavailableTransport(): Transport {
  return {
    invoke: async () => {
      throw 'bridge_unavailable';
    },
    listen: () => () => {},
  };
}

/**
 * The transport for this page: the desktop window when its message handler exists, else the
 * loopback test host when the page was served from 127.0.0.1 with a token.
 */
export function selectTransport(win: Window & WebKitWindow): Transport {
  if (hasWebKitBridge(win)) return createWebKitTransport(win);
  const { protocol, hostname, origin } = win.location;
  if (protocol === 'http:' && hostname === '127.0.0.1') {
    const token = takeTokenFromAddress(win);
    if (token !== null) return createLoopbackTransport({ origin, token });
  }
  return unavailableTransport();
}
