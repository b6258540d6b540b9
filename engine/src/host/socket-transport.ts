// The command socket of the host: calls and answers as binary frames on one WebSocket, so
// file bytes cross as they are. One socket carries every call, which keeps them in issue order.
import type { HostTransport } from './commands';

export interface CommandSocketInfo {
  url: string;
  token: string;
}

const enum AnswerKind {
  Json = 0,
  Error = 1,
  Bytes = 2,
}

const encoder = new TextEncoder();
const decoder = new TextDecoder();

/** Request: id u32, flags u8 (bit 0: bytes follow), name length u16, name, args length u32, args, bytes. */
export function encodeRequest(id: number, name: string, args: Record<string, unknown>, bytes?: Uint8Array): ArrayBuffer {
  const nameBytes = encoder.encode(name);
  const argsBytes = encoder.encode(JSON.stringify(args));
  const size = 4 + 1 + 2 + nameBytes.length + 4 + argsBytes.length + (bytes?.length ?? 0);
  const buffer = new ArrayBuffer(size);
  const view = new DataView(buffer);
  const out = new Uint8Array(buffer);
  let pos = 0;
  view.setUint32(pos, id, true); pos += 4;
  view.setUint8(pos, bytes ? 1 : 0); pos += 1;
  view.setUint16(pos, nameBytes.length, true); pos += 2;
  out.set(nameBytes, pos); pos += nameBytes.length;
  view.setUint32(pos, argsBytes.length, true); pos += 4;
  out.set(argsBytes, pos); pos += argsBytes.length;
  if (bytes) out.set(bytes, pos);
  return buffer;
}

export type DecodedAnswer = { id: number } & ({ ok: true; value: unknown } | { ok: false; error: string });

export function decodeAnswer(buffer: ArrayBuffer): DecodedAnswer {
  const view = new DataView(buffer);
  const id = view.getUint32(0, true);
  const kind = view.getUint8(4) as AnswerKind;
  const payload = new Uint8Array(buffer, 5);
  if (kind === AnswerKind.Error) return { id, ok: false, error: decoder.decode(payload) };
  if (kind === AnswerKind.Bytes) return { id, ok: true, value: payload };
  return { id, ok: true, value: JSON.parse(decoder.decode(payload)) };
}

interface Pending {
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

type SocketFactory = (url: string) => WebSocket;

/**
 * Opens the command socket and presents the secret; resolves with a transport once the host
 * has accepted it, rejects when the socket cannot be opened or is refused.
 */
export function openSocketTransport(info: CommandSocketInfo, open: SocketFactory = (u) => new WebSocket(u)): Promise<HostTransport> {
  return new Promise((resolveOpen, rejectOpen) => {
    const socket = open(info.url);
    socket.binaryType = 'arraybuffer';
    const pending = new Map<number, Pending>();
    let nextId = 1;
    let ready = false;

    const transport: HostTransport = {
      call(name, args, bytes) {
        return new Promise((resolve, reject) => {
          if (socket.readyState !== WebSocket.OPEN) {
            reject('The connection to the host was lost');
            return;
          }
          const id = nextId;
          nextId = nextId >= 0xffffffff ? 1 : nextId + 1;
          pending.set(id, { resolve, reject });
          const rest = bytes ? { ...args } : args;
          socket.send(encodeRequest(id, name, rest, bytes?.value));
        });
      },
    };

    socket.onopen = () => socket.send(info.token);
    socket.onmessage = (event: MessageEvent) => {
      if (typeof event.data === 'string') {
        if (event.data === 'ready' && !ready) {
          ready = true;
          resolveOpen(transport);
        }
        return;
      }
      const answer = decodeAnswer(event.data as ArrayBuffer);
      const waiting = pending.get(answer.id);
      if (!waiting) return;
      pending.delete(answer.id);
      if (answer.ok) waiting.resolve(answer.value);
      else waiting.reject(answer.error);
    };
    socket.onclose = () => {
      if (!ready) rejectOpen(new Error('The command socket was refused'));
      for (const waiting of pending.values()) waiting.reject('The connection to the host was lost');
      pending.clear();
    };
  });
}
