import { EventHub, rejectionText, type CommandArgs, type Transport } from './transport';

export type CommandHandler = (args: CommandArgs) => unknown;

export interface MemoryTransport extends Transport {
  /** Every command received, in order. */
  readonly calls: Array<{ cmd: string; args: CommandArgs }>;
  emit(event: string, payload: unknown): void;
  /** Adds or replaces a handler. */
  handle(cmd: string, handler: CommandHandler): void;
}

/**
 * An in-memory back end for unit tests. Values travel through JSON both ways, as they do over the
 * real transports, so a page that mutates what it sent or received is caught.
 */
export function createMemoryTransport(handlers: Record<string, CommandHandler> = {}): MemoryTransport {
  const table = new Map(Object.entries(handlers));
  const hub = new EventHub();
  const calls: Array<{ cmd: string; args: CommandArgs }> = [];
  const roundTrip = (value: unknown) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));
  return {
    calls,
    async invoke(cmd, args) {
      const sent = roundTrip(args) as CommandArgs;
      calls.push({ cmd, args: sent });
      const handler = table.get(cmd);
      if (!handler) throw `unknown command ${cmd}`;
      try {
        return roundTrip(await handler(sent));
      } catch (error) {
        throw rejectionText(error);
      }
    },
    listen: (event, handler) => hub.add(event, handler),
    emit: (event, payload) => hub.emit(event, roundTrip(payload)),
    handle: (cmd, handler) => void table.set(cmd, handler),
  };
}
