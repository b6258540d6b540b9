// Reference relay for the signaling benchmark: the same protocol as tarvo-server, minimal, on
// Node.js with the `ws` package. join registers ids in a group; a group's change sends one
// peer list per member after 200 ms; a message goes unchanged to the holder of its receiver in
// the sender's group when its sender is one of the connection's ids; a pair request to an id
// nobody holds is answered as offline. Usage: node relay.mjs PORT
import { WebSocketServer } from 'ws';

const RELAY = new Set(['identity-query', 'identity-response', 'identity-confirm', 'pair-request',
  'pair-response', 'offer', 'answer', 'candidate']);
const groups = new Map(); // code -> { ids: Map(id -> { ws, name }), members: number, timer }

function changed(group) {
  if (group.timer) return;
  group.timer = setTimeout(() => {
    group.timer = null;
    const list = [...group.ids].map(([id, h]) => ({ id, name: h.name }));
    const text = JSON.stringify({ type: 'peer-list', payload: list });
    for (const ws of new Set([...group.ids.values()].map((h) => h.ws))) ws.send(text);
  }, 200);
}

function leave(ws) {
  const group = ws.group;
  if (!group) return;
  for (const id of ws.ids) group.ids.delete(id);
  ws.ids.clear();
  ws.group = null;
  if (--group.members === 0) {
    clearTimeout(group.timer);
    groups.delete(group.code);
  } else changed(group);
}

const wss = new WebSocketServer({ host: '127.0.0.1', port: Number(process.argv[2]), maxPayload: 65536,
  perMessageDeflate: false, clientTracking: false });
wss.on('connection', (ws) => {
  ws.ids = new Set();
  ws.group = null;
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    let msg;
    try { msg = JSON.parse(data); } catch { return; }
    if (!msg || typeof msg !== 'object' || Array.isArray(msg) || typeof msg.type !== 'string') return;
    if (msg.type === 'join') {
      const p = msg.payload;
      if (!p || typeof p.id !== 'string' || !p.id || typeof p.companyCode !== 'string') return;
      const name = typeof p.name === 'string' ? p.name : '';
      let group = ws.group;
      if (group && group.code !== p.companyCode) return;
      if (!group) {
        group = groups.get(p.companyCode);
        if (!group) {
          group = { code: p.companyCode, ids: new Map(), members: 0, timer: null };
          groups.set(p.companyCode, group);
        }
      }
      const held = group.ids.get(p.id);
      if (held && held.ws !== ws) held.ws.ids.delete(p.id);
      if (!held || held.ws !== ws) {
        if (ws.ids.size >= 4 || (!held && group.ids.size >= 256)) return;
      }
      group.ids.set(p.id, { ws, name });
      ws.ids.add(p.id);
      if (!ws.group) { ws.group = group; group.members++; }
      changed(group);
      return;
    }
    if (!RELAY.has(msg.type) || !ws.group || !ws.ids.has(msg.sender) || typeof msg.receiver !== 'string') return;
    const holder = ws.group.ids.get(msg.receiver);
    if (holder) holder.ws.send(data, { binary: false });
    else if (msg.type === 'pair-request') {
      ws.send(JSON.stringify({ type: 'pair-response', sender: msg.receiver, receiver: msg.sender,
        payload: { name: msg.receiver, decision: 'offline' } }));
    }
  });
  ws.on('close', () => leave(ws));
  ws.on('error', () => {});
});
wss.on('listening', () => console.log(`reference relay listening on ws://127.0.0.1:${wss.address().port}`));
