// The computers of the group that are online and not paired here: what the "Nearby computers"
// list offers to pair with one click. Each connection is one computer, however many
// identifiers it holds; it is offered under its device code, the one a typed request names.

/** One computer to offer: its device code and the name it joined with (plain text). */
export interface NearbyComputer {
  code: string;
  name: string;
}

/** The list shows at most this many computers. */
export const NEARBY_LIMIT = 20;

export interface NearbyInput {
  /** Identifier → name, in the order of the server's last peer list. */
  online: ReadonlyMap<string, string>;
  /** Identifier → the server's tag of the connection holding it. */
  tags: ReadonlyMap<string, string>;
  /** Hardware identifier → the device code its identity claim counted for. */
  hardwareToCode: ReadonlyMap<string, string>;
  /** This installation's own identifiers. */
  isOwn(id: string): boolean;
  /** Paired here, under this identifier or with it as its current code. */
  isPaired(id: string): boolean;
  /** Left out for now (the user declined it again and again). */
  isLeftOut(id: string): boolean;
}

export function nearbyComputers(input: NearbyInput): NearbyComputer[] {
  const holders = new Map<string, string[]>();
  for (const id of input.online.keys()) {
    const holder = input.tags.get(id) || id;
    const ids = holders.get(holder);
    if (ids) ids.push(id);
    else holders.set(holder, [id]);
  }
  const nearby: NearbyComputer[] = [];
  for (const ids of holders.values()) {
    if (ids.some((id) => input.isOwn(id) || input.isPaired(id) || input.isLeftOut(id))) continue;
    // A computer joins under its device code first; a counted identity claim tells for sure.
    const claimed = ids.map((id) => input.hardwareToCode.get(id)).find((code) => code !== undefined && ids.includes(code));
    const code = claimed ?? ids[0];
    nearby.push({ code, name: input.online.get(code) || ids.map((id) => input.online.get(id)).find(Boolean) || '' });
    if (nearby.length === NEARBY_LIMIT) break;
  }
  return nearby;
}
