import { createHash, createHmac } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { groupNameOf, hubOrigin, tokenForHub } from './join-credentials';

const subtle = globalThis.crypto.subtle;

describe('what a join tells the hub', () => {
  it('derives the group name and the per-hub token for fixed inputs', async () => {
    expect(await groupNameOf(subtle, 'OPEN-GROUP')).toBe('aYBFeLik7dsGDTndOZQVSQ');
    expect(await tokenForHub(subtle, '0123456789abcdef0123456789abcdef', 'wss://sync.example.org'))
      .toBe('ff66231cd93dd734bbadca62feb8e927386bce994d916679d8f776df0cc7856c');
  });

  it.each(['OPEN-GROUP', 'Family 2024', 'عائلتي', ''])('the group name of %j is base64url of 16 digest bytes', async (code) => {
    const expected = createHash('sha256').update(`tarvo-group-v1|${code}`).digest().subarray(0, 16).toString('base64url');
    const name = await groupNameOf(subtle, code);
    expect(name).toBe(expected);
    expect(name).toMatch(/^[A-Za-z0-9_-]{22}$/);
  });

  it.each([
    ['ws://127.0.0.1:8787', 'ws://127.0.0.1:8787'],
    ['ws://127.0.0.1:8787/some/path?x=1', 'ws://127.0.0.1:8787'],
    ['wss://Sync.Example.org', 'wss://sync.example.org:443'],
    ['ws://hub.local', 'ws://hub.local:80'],
    ['ws://[fe80::1]:9000', 'ws://[fe80::1]:9000'],
  ])('the origin of %s is %s', (url, origin) => {
    expect(hubOrigin(url)).toBe(origin);
  });

  it('gives each hub its own token, and the same one again for the same hub', async () => {
    const token = 'a'.repeat(48);
    const [first, again, other] = await Promise.all([
      tokenForHub(subtle, token, 'ws://10.0.0.2:8787/'),
      tokenForHub(subtle, token, 'ws://10.0.0.2:8787'),
      tokenForHub(subtle, token, 'ws://10.0.0.3:8787'),
    ]);
    expect(first).toBe(createHmac('sha256', token).update('ws://10.0.0.2:8787').digest('hex'));
    expect(again).toBe(first);
    expect(other).not.toBe(first);
    expect(first).not.toContain(token);
  });
});
