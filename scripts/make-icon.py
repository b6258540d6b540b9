#!/usr/bin/env python3
"""Draws the program icon (a rounded gradient tile with two opposed arrows) as PNG.

Usage: make-icon.py OUT.png [SIZE]  (SIZE defaults to 32; the drawing is laid out on a
32-unit grid and scaled, so every size shows the same picture)."""
import struct, sys, zlib

N = 32

def inside_rounded(x, y, r=7.0):
    cx = min(max(x, r), N - r)
    cy = min(max(y, r), N - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r

def arrow(x, y, row, to_right):
    # A horizontal shaft 3 px high with a triangular head.
    if abs(y - row) <= 1.5 and 8 <= x <= 24:
        return True
    head_x = 24 - abs(y - row) * 1.1 if to_right else 8 + abs(y - row) * 1.1
    if abs(y - row) <= 5:
        return (x >= head_x - 1 and x <= 26 - abs(y - row)) if to_right else (x <= head_x + 1 and x >= 6 + abs(y - row))
    return False

def pixel(px, py, size):
    unit = N / size
    x, y = (px + 0.5) * unit, (py + 0.5) * unit
    samples = [(x + dx * unit, y + dy * unit) for dx in (-0.25, 0.25) for dy in (-0.25, 0.25)]
    alpha = sum(inside_rounded(sx, sy) for sx, sy in samples) / 4
    t = (x + y) / (2 * N)
    c0, c1 = (0x4F, 0x46, 0xE5), (0x06, 0xB6, 0xD4)
    r, g, b = (round(a + (b_ - a) * t) for a, b_ in zip(c0, c1))
    white = sum(arrow(sx, sy, 11, True) or arrow(sx, sy, 21, False) for sx, sy in samples) / 4
    r, g, b = (round(c + (255 - c) * white) for c in (r, g, b))
    return bytes((r, g, b, round(alpha * 255)))

def png(size=N):
    raw = b''.join(b'\x00' + b''.join(pixel(x, y, size) for x in range(size)) for y in range(size))
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xFFFFFFFF)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', size, size, 8, 6, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))

if __name__ == '__main__':
    with open(sys.argv[1], 'wb') as f:
        f.write(png(int(sys.argv[2]) if len(sys.argv) > 2 else N))
