/** Arguments of one command: camelCase keys, JSON values. */
export type CommandArgs = Record<string, unknown>;

export type EventHandler = (payload: unknown) => void;

/** One way of reaching the back end. Rejections carry the back end's error text. */
export interface Transport {
  invoke(cmd: string, args: CommandArgs): Promise<unknown>;
  /** Subscribes to a back-end event; answers the unsubscribe operation. */
  listen(event: string, handler: EventHandler): () => void;
}

/** Text of a rejection, whatever was thrown. */
export function rejectionText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

/**
 * Reads the back end's answer envelope, `{"ok":true,"value":…}` or `{"ok":false,"error":"…"}`,
 * given as JSON text or as an object. Anything else is refused, never passed on as a value.
 */
export function openEnvelope(answer: unknown): unknown {
  let envelope = answer;
  if (typeof envelope === 'string') {
    try {
      envelope = JSON.parse(envelope);
    } catch {
      throw 'bridge_response_invalid';
    }
  }
  if (typeof envelope !== 'object' || envelope === null) throw 'bridge_response_invalid';
  const { ok, value, error } = envelope as { ok?: unknown; value?: unknown; error?: unknown };
  if (ok === true) return value === undefined ? null : value;
  if (ok === false) throw typeof error === 'string' ? error : 'bridge_response_invalid';
  throw 'bridge_response_invalid';
}

/** Handlers by event name; a throwing handler does not keep the others from running. */
export class EventHub {
  private readonly handlers = new Map<string, Set<EventHandler>>();

  add(event: string, handler: EventHandler): () => void {
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    // A wrapper, so subscribing the same function twice yields two independent subscriptions.
    const entry: EventHandler = (payload) => handler(payload);
    set.add(entry);
    return () => {
      set.delete(entry);
    };
  }

  has(event: string): boolean {
    return (this.handlers.get(event)?.size ?? 0) > 0;
  }

  emit(event: string, payload: unknown): void {
    for (const handler of [...(this.handlers.get(event) ?? [])]) {
      try {
        handler(payload);
      } catch (error) {
        console.error('event handler failed', event, error);
      }
    }
  }
}
