// What a "join" tells the hub, made so that a hub learns nothing it can reuse: in place of the
// main code a group name derived from it (groups stay apart, the code stays here), and in place
// of the identifier token a token derived for that one hub (a token seen by one hub takes
// nothing on another). Any computer of a local network can become its hub, so the hub is no
// more trusted than a stranger.
import { toBase64 } from './pairing/identity-key';

const GROUP_CONTEXT = 'tarvo-group-v1|';
/** Bytes of the digest kept as the group name. */
const GROUP_NAME_BYTES = 16;

const DEFAULT_PORTS: Record<string, string> = { 'ws:': '80', 'wss:': '443', 'http:': '80', 'https:': '443' };

/** base64url of the first 16 bytes of SHA-256 over "tarvo-group-v1|" and the main code. */
export async function groupNameOf(subtle: SubtleCrypto, mainCode: string): Promise<string> {
  const digest = new Uint8Array(await subtle.digest('SHA-256', new TextEncoder().encode(GROUP_CONTEXT + mainCode)));
  return toBase64(digest.subarray(0, GROUP_NAME_BYTES)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

/** The hub's origin as the page connects to it: scheme, host and port, the port always written. */
export function hubOrigin(url: string): string {
  const parsed = new URL(url);
  const port = parsed.port || DEFAULT_PORTS[parsed.protocol] || '';
  return `${parsed.protocol}//${parsed.hostname}:${port}`;
}

/** HMAC-SHA-256 keyed with the installation's token over the hub's origin, in hexadecimal. */
export async function tokenForHub(subtle: SubtleCrypto, token: string, url: string): Promise<string> {
  const encoder = new TextEncoder();
  const key = await subtle.importKey('raw', encoder.encode(token), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  const mac = new Uint8Array(await subtle.sign('HMAC', key, encoder.encode(hubOrigin(url))));
  return Array.from(mac, (byte) => byte.toString(16).padStart(2, '0')).join('');
}
