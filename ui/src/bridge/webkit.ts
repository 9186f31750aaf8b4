import { EventHub, openEnvelope, rejectionText, type Transport } from './transport';

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown> | unknown;
}

export interface WebKitWindow {
  webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  __tessarynEmit?: (event: string, payload: unknown) => void;
}

export function hasWebKitBridge(win: WebKitWindow): boolean {
  return typeof win.webkit?.messageHandlers?.tessaryn?.postMessage === 'function';
}

/**
 * The desktop window: commands go to the `tessaryn` script-message handler, which answers the
 * envelope; events arrive through `__tessarynEmit`, and the `tessarynReady` message tells the
 * shell that the page can take the events it queued meanwhile.
 */
export function createWebKitTransport(win: WebKitWindow): Transport {
  const handlers = win.webkit?.messageHandlers;
  const commands = handlers?.tessaryn;
  if (!commands) throw new Error('the desktop window bridge is missing');
  const hub = new EventHub();
  win.__tessarynEmit = (event, payload) => {
    if (typeof event === 'string') hub.emit(event, payload);
  };
  handlers.tessarynReady?.postMessage(null);
  return {
    async invoke(cmd, args) {
      let answer: unknown;
      try {
        answer = await commands.postMessage({ cmd, args });
      } catch (error) {
        throw rejectionText(error);
      }
      return openEnvelope(answer);
    },
    listen: (event, handler) => hub.add(event, handler),
  };
}
