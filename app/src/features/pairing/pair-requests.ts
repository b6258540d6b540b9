// Incoming pairing requests waiting for an answer on this computer.

export interface PairRequest {
  id: string;
  name: string;
  hardwareId?: string;
}

export interface AutoRepairRequest {
  hardwareId: string;
  name: string;
  /** The device code the computer sends under now: its re-approval goes there. */
  deviceCode: string;
}

/** Appends the request unless one from the same sender is already waiting. */
export function addPairRequest(list: readonly PairRequest[], request: PairRequest): PairRequest[] {
  return list.some((entry) => entry.id === request.id) ? (list as PairRequest[]) : [...list, request];
}

/** Drops every waiting request of the sender. */
export function removePairRequests(list: readonly PairRequest[], id: string): PairRequest[] {
  return list.filter((entry) => entry.id !== id);
}

/** The code typed into the add-device form as it is sent: trimmed, upper case; "" sends nothing. */
export function pairTarget(typed: string): string {
  return typed.trim().toUpperCase();
}
