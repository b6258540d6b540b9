// Which ICE servers a new peer connection uses, and when a connection that lost its path is
// repaired by an ICE restart. The program's own list (built in, or from the environment) comes
// first, then the newest list the signaling server handed out ("ice-servers", with short-lived
// relay credentials); the local network needs none.
import { ICE_DISCONNECTED_GRACE_MS, POLITE_RESTART_WAIT_MS, Unreachable } from '../protocol';

const ICE_URL = /^(stun|stuns|turn|turns):\S+$/;

/** The servers of a new connection: the program's own, then the signaling server's. */
export function connectionIceServers(own: readonly RTCIceServer[], fromServer: readonly RTCIceServer[]): RTCIceServer[] {
  return [...own, ...fromServer];
}

/** The usable entries of an "ice-servers" payload; anything malformed is left out. */
export function serverIceServers(payload: unknown): RTCIceServer[] {
  const list = (payload as { iceServers?: unknown } | null)?.iceServers;
  if (!Array.isArray(list)) return [];
  const servers: RTCIceServer[] = [];
  for (const item of list) {
    if (!item || typeof item !== 'object') continue;
    const { urls, username, credential } = item as Record<string, unknown>;
    const all = typeof urls === 'string' ? [urls] : Array.isArray(urls) ? urls : [];
    const good = all.filter((url): url is string => typeof url === 'string' && ICE_URL.test(url));
    if (good.length === 0 || good.length !== all.length) continue;
    const server: RTCIceServer = { urls: good };
    if (typeof username === 'string') server.username = username;
    if (typeof credential === 'string') server.credential = credential;
    servers.push(server);
  }
  return servers;
}

/** The worse of the connection's two states, as far as its path goes. */
export function pathState(connectionState: string, iceConnectionState: string): string {
  for (const state of ['closed', 'failed', 'disconnected']) {
    if (connectionState === state || iceConnectionState === state) return state;
  }
  return connectionState;
}

/**
 * How long after the path entered `state` this side restarts ICE; none when nothing is to be
 * done. "Disconnected" often heals by itself (a few lost consent checks), so it waits. Only one
 * side should make the restart offer: the side that does not yield starts it; the yielding side
 * starts one only when none has come from the partner a while later (the partner may not have
 * noticed).
 */
export function restartDelay(state: string, polite: boolean): number | undefined {
  const base = state === 'failed' ? 0 : state === 'disconnected' ? ICE_DISCONNECTED_GRACE_MS : undefined;
  if (base === undefined) return undefined;
  return polite ? base + POLITE_RESTART_WAIT_MS : base;
}

/** An offer that restarts ICE on a connection that is up, rather than making a new one. */
export function isRestartOffer(payload: unknown): boolean {
  return (payload as { restart?: unknown } | null)?.restart === true;
}

/** Whether the selected candidate pair in a connection's statistics goes through a relay. */
export function isRelayedPair(stats: Iterable<Record<string, unknown>>): boolean {
  const byId = new Map<unknown, Record<string, unknown>>();
  for (const stat of stats) byId.set(stat.id, stat);
  const transport = [...byId.values()].find((stat) => stat.type === 'transport' && stat.selectedCandidatePairId);
  const pair = transport && byId.get(transport.selectedCandidatePairId);
  if (!pair) return false;
  return [pair.localCandidateId, pair.remoteCandidateId].some((id) => byId.get(id)?.candidateType === 'relay');
}

/** Whether the list holds a relay (a TURN server). */
export function offersRelay(servers: readonly RTCIceServer[]): boolean {
  return servers.some((server) => (Array.isArray(server.urls) ? server.urls : [server.urls]).some((url) => /^turns?:/.test(url)));
}

/**
 * Why a connection found no path: the relay answered its requests with an error (a STUN error
 * code: 401 bad credentials, 486 quota, ...), or no relay was offered at all; nothing known
 * otherwise (a relay that was used, or one that did not answer).
 */
export function unreachableReason(relayOffered: boolean, relayErrorCodes: readonly number[]): Unreachable | undefined {
  if (relayErrorCodes.some((code) => code >= 300 && code < 700)) return Unreachable.relayRefused;
  return relayOffered ? undefined : Unreachable.noRelay;
}
