// Fake WebRTC for unit tests: peer connections that negotiate through real offer and answer
// texts and link up in memory, so two engines (or an engine and a partner the test plays)
// exchange frames over data channels without a browser. Frames are delivered one per task,
// in order, as a browser delivers message events.
import type { DataChannelLike, PeerConnectionLike } from '../seams';

const nextTask = (run: () => void) => setTimeout(run, 0);

export class FakeDataChannel implements DataChannelLike {
  readyState: RTCDataChannelState = 'connecting';
  bufferedAmount = 0;
  binaryType: BinaryType = 'blob';
  onopen: ((event: unknown) => void) | null = null;
  onclose: ((event: unknown) => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  /** Every frame sent on this end, text as it was, bytes copied. */
  readonly sent: (string | Uint8Array)[] = [];
  /** The other end, once the connection is up. */
  other: FakeDataChannel | null = null;

  constructor(readonly label: string) {}

  send(data: string | ArrayBuffer | ArrayBufferView): void {
    if (this.readyState !== 'open') throw new Error("Failed to execute 'send' on 'RTCDataChannel': RTCDataChannel.readyState is not 'open'");
    const frame = typeof data === 'string' ? data : copyBytes(data);
    this.sent.push(frame);
    const other = this.other;
    if (other) nextTask(() => other.receive(typeof frame === 'string' ? frame : copyBytes(frame).buffer));
  }

  close(): void {
    if (this.readyState === 'closed') return;
    this.readyState = 'closed';
    nextTask(() => this.onclose?.({}));
    const other = this.other;
    if (other) nextTask(() => other.closedByPeer());
  }

  /** The channel opens (the test or the fake network says so). */
  open(): void {
    this.readyState = 'open';
    this.onopen?.({});
  }

  /** A frame arrives from the other end; ignored once closed. */
  receive(data: unknown): void {
    if (this.readyState !== 'open') return;
    this.onmessage?.({ data });
  }

  closedByPeer(): void {
    if (this.readyState === 'closed') return;
    this.readyState = 'closed';
    this.onclose?.({});
  }

  /** Text frames sent, parsed. */
  get sentMessages(): Record<string, unknown>[] {
    return this.sent.filter((frame): frame is string => typeof frame === 'string').map((frame) => JSON.parse(frame));
  }

  /** Lengths of the binary frames sent. */
  get sentBinaryLengths(): number[] {
    return this.sent.filter((frame): frame is Uint8Array => typeof frame !== 'string').map((frame) => frame.length);
  }
}

function copyBytes(data: ArrayBuffer | ArrayBufferView): Uint8Array {
  if (data instanceof ArrayBuffer) return new Uint8Array(data.slice(0));
  return new Uint8Array(data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength));
}

let fingerprintCounter = 0;

export class FakePeerConnection implements PeerConnectionLike {
  localDescription: RTCSessionDescriptionInit | null = null;
  remoteDescription: RTCSessionDescriptionInit | null = null;
  connectionState = 'new';
  iceConnectionState = 'new';
  onicecandidate: PeerConnectionLike['onicecandidate'] = null;
  ondatachannel: PeerConnectionLike['ondatachannel'] = null;
  onconnectionstatechange: ((event: unknown) => void) | null = null;
  oniceconnectionstatechange: ((event: unknown) => void) | null = null;
  readonly channels: FakeDataChannel[] = [];
  readonly addedCandidates: RTCIceCandidateInit[] = [];
  readonly id = ++fingerprintCounter;
  /** The DTLS fingerprint this connection's descriptions carry. */
  readonly fingerprint = `sha-256 ${this.id.toString(16).padStart(2, '0').toUpperCase()}:AB:CD:EF`;
  closed = false;

  constructor(private readonly network: FakeRtc, readonly configuration: RTCConfiguration) {}

  createDataChannel(label: string): FakeDataChannel {
    const channel = new FakeDataChannel(label);
    this.channels.push(channel);
    return channel;
  }

  async createOffer(): Promise<RTCSessionDescriptionInit> {
    return { type: 'offer', sdp: this.sdp() };
  }

  async createAnswer(): Promise<RTCSessionDescriptionInit> {
    if (!this.remoteDescription) throw new Error('createAnswer without a remote offer');
    return { type: 'answer', sdp: this.sdp() };
  }

  async setLocalDescription(description: RTCSessionDescriptionInit): Promise<void> {
    this.localDescription = description;
  }

  async setRemoteDescription(description: RTCSessionDescriptionInit): Promise<void> {
    if (typeof description?.sdp !== 'string') throw new Error('Failed to set remote description: no sdp');
    this.remoteDescription = description;
    if (description.type === 'answer') this.network.link(this, description.sdp);
  }

  async addIceCandidate(candidate: RTCIceCandidateInit): Promise<void> {
    if (!this.remoteDescription) throw new Error('addIceCandidate without a remote description');
    this.addedCandidates.push(candidate);
  }

  close(): void {
    this.closed = true;
    this.connectionState = 'closed';
    for (const channel of this.channels) channel.close();
  }

  // ---- What the test or the network does ----

  setConnectionState(state: string): void {
    this.connectionState = state;
    this.onconnectionstatechange?.({});
  }

  setIceState(state: string): void {
    this.iceConnectionState = state;
    this.oniceconnectionstatechange?.({});
  }

  emitCandidate(candidate: RTCIceCandidateInit | null): void {
    this.onicecandidate?.({ candidate: candidate && { toJSON: () => candidate } });
  }

  /** The other side announces a channel it created (as a browser's "datachannel" event). */
  announceChannel(label: string): FakeDataChannel {
    const channel = new FakeDataChannel(label);
    this.channels.push(channel);
    this.ondatachannel?.({ channel });
    return channel;
  }

  private sdp(): string {
    return `v=0\r\no=- ${this.id} 2 IN IP4 127.0.0.1\r\na=fingerprint:${this.fingerprint}\r\na=x-fake-connection:${this.id}\r\n`;
  }
}

/** Makes fake connections and links an offerer to its answerer once the answer is applied. */
export class FakeRtc {
  readonly connections: FakePeerConnection[] = [];
  /** Set false to keep answered connections from opening (a partner that never connects). */
  linking = true;

  readonly create = (configuration: RTCConfiguration): FakePeerConnection => {
    const connection = new FakePeerConnection(this, configuration);
    this.connections.push(connection);
    return connection;
  };

  get last(): FakePeerConnection {
    return this.connections[this.connections.length - 1];
  }

  /** The offerer applied the answer: the answerer receives each channel, then both ends open. */
  link(offerer: FakePeerConnection, answerSdp: string): void {
    const id = Number(/a=x-fake-connection:(\d+)/.exec(answerSdp)?.[1]);
    const answerer = this.connections.find((connection) => connection.id === id);
    if (!this.linking || !answerer || answerer.closed) return;
    nextTask(() => {
      if (offerer.closed || answerer.closed) return;
      for (const end of [offerer, answerer]) {
        if (end.iceConnectionState !== 'connected') end.setIceState('connected');
        end.setConnectionState('connected');
      }
      for (const channel of offerer.channels) {
        if (channel.readyState !== 'connecting') continue;
        const far = answerer.announceChannel(channel.label);
        channel.other = far;
        far.other = channel;
        channel.open();
        far.open();
      }
    });
  }
}
