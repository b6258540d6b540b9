// The raw data-channel rate between two pages of the same engine: a reference that the
// bridge and transfer benchmarks measure in the same run as their own numbers.
// Frames of 32 KiB, back-pressure at 8 MiB queued, as the sync engine sends.

/** Opens a data channel from page `a` to page `b`, signalling through this process. */
export async function connectPages(a, b, iceServers = []) {
  await b.exposeFunction('__benchCandidateToA', (c) => a.evaluate((cand) => window.__benchPc.addIceCandidate(cand), c));
  await a.exposeFunction('__benchCandidateToB', (c) => b.evaluate((cand) => window.__benchPc.addIceCandidate(cand), c));
  const setup = (side, servers) => {
    const pc = new RTCPeerConnection({ iceServers: servers });
    window.__benchPc = pc;
    pc.onicecandidate = (e) => { if (e.candidate) window[side === 'a' ? '__benchCandidateToB' : '__benchCandidateToA'](e.candidate.toJSON()); };
  };
  await a.evaluate(setup, 'a', iceServers);
  await b.evaluate(setup, 'b', iceServers);
  await b.evaluate(() => {
    window.__benchReceived = 0;
    window.__benchChannelOpen = new Promise((resolve) => {
      window.__benchPc.ondatachannel = (e) => {
        const ch = e.channel;
        ch.binaryType = 'arraybuffer';
        ch.onmessage = (m) => {
          if (window.__benchReceived === 0) window.__benchFirst = performance.now();
          window.__benchReceived += m.data.byteLength;
          window.__benchLast = performance.now();
        };
        resolve();
      };
    });
  });
  const offer = await a.evaluate(async () => {
    window.__benchChannel = window.__benchPc.createDataChannel('bench');
    window.__benchChannel.binaryType = 'arraybuffer';
    const o = await window.__benchPc.createOffer();
    await window.__benchPc.setLocalDescription(o);
    return { type: o.type, sdp: o.sdp };
  });
  const answer = await b.evaluate(async (o) => {
    await window.__benchPc.setRemoteDescription(o);
    const ans = await window.__benchPc.createAnswer();
    await window.__benchPc.setLocalDescription(ans);
    return { type: ans.type, sdp: ans.sdp };
  }, offer);
  await a.evaluate((ans) => window.__benchPc.setRemoteDescription(ans), answer);
  await a.waitForFunction(() => window.__benchChannel.readyState === 'open', { timeout: 20000, polling: 100 });
  await b.evaluate(() => window.__benchChannelOpen);
}

/** Sends `totalBytes` from a to b; resolves with MiB/s measured on the receiver. */
export async function measureDataChannel(a, b, totalBytes) {
  await b.evaluate(() => { window.__benchReceived = 0; });
  await a.evaluate(async (total) => {
    const ch = window.__benchChannel;
    const frame = new Uint8Array(32768);
    for (let sent = 0; sent < total; sent += frame.length) {
      while (ch.bufferedAmount > 8 * 1024 * 1024) await new Promise((r) => setTimeout(r, 10));
      ch.send(frame);
    }
  }, totalBytes);
  await b.waitForFunction((total) => window.__benchReceived >= total, { timeout: 600000, polling: 100 }, totalBytes);
  const seconds = await b.evaluate(() => (window.__benchLast - window.__benchFirst) / 1000);
  return totalBytes / (1024 * 1024) / seconds;
}
