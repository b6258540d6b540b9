// The command bridge in the real program: both byte forms, issue order and error texts.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startInstance } from './harness.mjs';

let app;
before(async () => { app = await startInstance({ name: 'bridge' }); });
after(async () => { await app?.stop(); });

describe('the command bridge', () => {
  test('answers through the page channel with JSON arrays of bytes', async () => {
    const saved = await app.invoke('save_file_chunk', {
      tempId: 'CHAN0001', deviceFolder: 'Dev', fileName: 'chan.bin', chunk: [0, 1, 254, 255], isFirst: true, isLast: true,
    });
    assert.equal(saved.value, join(app.syncRoot, 'Dev', 'chan.bin'));
    assert.deepEqual(readFileSync(saved.value), Buffer.from([0, 1, 254, 255]));
    assert.deepEqual((await app.invoke('read_file_chunk', { filePath: saved.value, offset: 2, length: 10 })).value, [254, 255]);
    assert.deepEqual(await app.invoke('get_hardware_id_X'), { error: 'Command get_hardware_id_X not found' });
    assert.match((await app.invoke('read_file_chunk', { filePath: saved.value, offset: 1.5, length: 1 })).error,
      /^Command read_file_chunk: argument offset: .*fractional/);
  });

  test('keeps calls in issue order on the byte path', async () => {
    // 40 chunks of 32 KiB issued without waiting, as a receiving transfer does.
    const result = await app.evaluate(async () => {
      const host = window.__tarvoDebug.hostCommands;
      const chunks = [];
      for (let i = 0; i < 40; i++) chunks.push(new Uint8Array(32768).map((_, j) => (i * 7 + j) & 0xff));
      const writes = chunks.map((chunk, i) =>
        host.saveFileChunk({ tempId: 'ORDER001', deviceFolder: 'Dev', fileName: 'order.bin', chunk, isFirst: i === 0, isLast: false }));
      writes.push(host.saveFileChunk({ tempId: 'ORDER001', deviceFolder: 'Dev', fileName: 'order.bin', chunk: new Uint8Array(0), isFirst: false, isLast: true }));
      const answers = await Promise.all(writes);
      const back = await host.readFileChunk(answers.at(-1), 32768 * 39, 32768);
      return { first: answers[0], path: answers.at(-1), backIsBytes: back instanceof Uint8Array, back: Array.from(back.slice(0, 4)) };
    });
    assert.equal(result.first, 'Chunk saved');
    assert.equal(result.backIsBytes, true);
    const expected = Buffer.alloc(40 * 32768);
    for (let i = 0; i < 40; i++) for (let j = 0; j < 32768; j++) expected[i * 32768 + j] = (i * 7 + j) & 0xff;
    const sha = (b) => createHash('sha256').update(b).digest('hex');
    assert.equal(sha(readFileSync(result.path)), sha(expected));
    assert.deepEqual(result.back, Array.from(expected.subarray(32768 * 39, 32768 * 39 + 4)));
  });

  test('reports errors of the operation as their text', async () => {
    const path = join(app.home, 'hundred.bin');
    writeFileSync(path, Buffer.alloc(100, 7));
    const answers = await app.evaluate(async (p) => {
      const host = window.__tarvoDebug.hostCommands;
      const settle = (promise) => promise.then((v) => ({ v: v instanceof Uint8Array ? v.length : v }), (e) => ({ e }));
      return {
        hundred: await settle(host.readFileChunk(p, 0, 32768)),
        end: await settle(host.readFileChunk(p, 100, 32768)),
        size: await settle(host.getFileSize(p)),
        missing: await settle(host.getFileSize(p + '.missing')),
        badTemp: await settle(host.deleteTempFile('a.b')),
      };
    }, path);
    assert.deepEqual(answers, {
      hundred: { v: 100 }, end: { v: 0 }, size: { v: 100 }, missing: { e: 'الملف غير موجود' }, badTemp: { e: 'Invalid temp_id' },
    });
  });
});
