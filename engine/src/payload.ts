// Reading the members of incoming messages, which come from other computers and may be
// missing or malformed.
import type { SignalingMessage } from './protocol';

export type Payload = Record<string, unknown>;

/** The payload as an object; a missing or malformed one is an error of the message. */
export function asObject(payload: unknown): Payload {
  if (typeof payload !== 'object' || payload === null || Array.isArray(payload)) throw new Error('payload is not an object');
  return payload as Payload;
}

/** A text member, or undefined when it is missing or not text. */
export function textOf(payload: Payload, member: string): string | undefined {
  const value = Object.prototype.hasOwnProperty.call(payload, member) ? payload[member] : undefined;
  return typeof value === 'string' ? value : undefined;
}

/** Parses one frame into an envelope: `type`, `sender`, `payload`, and `receiver` (which signed claims name). */
export function parseEnvelope(data: unknown): SignalingMessage {
  if (typeof data !== 'string') throw new Error('signaling frame is not text');
  const message: unknown = JSON.parse(data);
  const envelope = asObject(message);
  return {
    type: typeof envelope.type === 'string' ? envelope.type : '',
    sender: typeof envelope.sender === 'string' ? envelope.sender : '',
    ...(typeof envelope.receiver === 'string' ? { receiver: envelope.receiver } : {}),
    payload: envelope.payload,
  };
}
