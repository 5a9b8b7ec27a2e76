#!/usr/bin/env node
// Draws the site's favicon, a sun rising over a ploughed field ("Morgenfeld"), and writes it as a
// 128x128 RGBA PNG with an embedded sRGB-like ICC profile of our own.
// Usage: node favicon.js OUT.png
// The output depends only on this script and zlib, so a regenerated file is byte for byte equal.
"use strict";

const fs = require("fs");
const zlib = require("zlib");

const SIZE = 128;
const SAMPLES = 4; // per axis, for anti-aliased edges
const HORIZON = 80;

// --- picture ---------------------------------------------------------------------------------

function hex(c) {
  return [1, 3, 5].map((i) => parseInt(c.slice(i, i + 2), 16) / 255);
}

const SKY = [
  [0.0, hex("#27305e")],
  [0.55, hex("#c9566f")],
  [1.0, hex("#ffb14a")],
];
const SUN = hex("#ffe07a");
const GLOW = hex("#fff1b8");
const MIST = hex("#fff6dc");
const FIELD_NEAR = hex("#2c5a26");
const FIELD_FAR = hex("#6f9a3b");
const FURROW = hex("#1d3f1b");
const LIGHT = hex("#b5d35f");

function mix(a, b, t) {
  return a.map((v, i) => v + (b[i] - v) * t);
}

function gradient(stops, t) {
  for (let i = 1; i < stops.length; i++) {
    if (t <= stops[i][0]) {
      const [t0, c0] = stops[i - 1];
      const [t1, c1] = stops[i];
      return mix(c0, c1, (t - t0) / (t1 - t0));
    }
  }
  return stops[stops.length - 1][1];
}

function smoothstep(e0, e1, x) {
  const t = Math.min(1, Math.max(0, (x - e0) / (e1 - e0)));
  return t * t * (3 - 2 * t);
}

// Inside the rounded square that frames the icon.
function insideFrame(x, y) {
  const r = 26;
  const lo = 2;
  const hi = SIZE - 2;
  const cx = Math.min(Math.max(x, lo + r), hi - r);
  const cy = Math.min(Math.max(y, lo + r), hi - r);
  return (x - cx) ** 2 + (y - cy) ** 2 <= r * r && x >= lo && x <= hi && y >= lo && y <= hi;
}

function sky(x, y) {
  let c = gradient(SKY, y / HORIZON);
  const d = Math.hypot(x - 64, y - HORIZON);
  const glow = 0.55 * (1 - smoothstep(20, 58, d));
  c = mix(c, GLOW, glow);
  if (d <= 24) c = SUN;
  // Three thin clouds of mist drift across the sun.
  for (const [cy, x0, x1] of [
    [58, 30, 76],
    [66, 56, 104],
    [73, 22, 58],
  ]) {
    const dx = x < x0 ? x0 - x : x > x1 ? x - x1 : 0;
    if (Math.hypot(dx, y - cy) <= 1.8) c = mix(c, MIST, 0.6);
  }
  return c;
}

function field(x, y) {
  const depth = (y - HORIZON) / (SIZE - HORIZON);
  let c = mix(FIELD_FAR, FIELD_NEAR, Math.sqrt(depth));
  // Furrows run towards a vanishing point on the horizon behind the sun; far off they blend into
  // one green instead of flickering.
  const u = (x - 64) / (y - HORIZON + 4);
  const phase = u * 2.5 - Math.floor(u * 2.5);
  const near = smoothstep(0.02, 0.45, depth);
  if (phase < 0.3) c = mix(c, FURROW, 0.7 * near);
  // Morning light on the sunny side of each furrow.
  else if (phase < 0.42) c = mix(c, LIGHT, 0.5 * near);
  return c;
}

function sample(x, y) {
  if (!insideFrame(x, y)) return [0, 0, 0, 0];
  const c = y < HORIZON ? sky(x, y) : field(x, y);
  return [...c, 1];
}

function render() {
  const px = Buffer.alloc(SIZE * SIZE * 4);
  for (let py = 0; py < SIZE; py++) {
    for (let qx = 0; qx < SIZE; qx++) {
      // Average premultiplied samples so that edges fade into transparency without dark fringes.
      const acc = [0, 0, 0, 0];
      for (let sy = 0; sy < SAMPLES; sy++) {
        for (let sx = 0; sx < SAMPLES; sx++) {
          const s = sample(qx + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES);
          for (let i = 0; i < 3; i++) acc[i] += s[i] * s[3];
          acc[3] += s[3];
        }
      }
      const o = (py * SIZE + qx) * 4;
      const a = acc[3] / (SAMPLES * SAMPLES);
      for (let i = 0; i < 3; i++) px[o + i] = a > 0 ? Math.round((acc[i] / acc[3]) * 255) : 0;
      px[o + 3] = Math.round(a * 255);
    }
  }
  return px;
}

// --- ICC profile -----------------------------------------------------------------------------

function s15f16(v) {
  const b = Buffer.alloc(4);
  b.writeInt32BE(Math.round(v * 65536));
  return b;
}

function xyzTag(x, y, z) {
  return Buffer.concat([Buffer.from("XYZ \0\0\0\0", "latin1"), s15f16(x), s15f16(y), s15f16(z)]);
}

function textDescriptionTag(text) {
  const ascii = Buffer.from(text + "\0", "latin1");
  const count = Buffer.alloc(4);
  count.writeUInt32BE(ascii.length);
  // No Unicode and no ScriptCode description: language, count, code, count, then 67 bytes.
  const rest = Buffer.alloc(4 + 4 + 2 + 1 + 67);
  return Buffer.concat([Buffer.from("desc\0\0\0\0", "latin1"), count, ascii, rest]);
}

function textTag(text) {
  return Buffer.concat([Buffer.from("text\0\0\0\0", "latin1"), Buffer.from(text + "\0", "latin1")]);
}

function gammaCurveTag(gamma) {
  const b = Buffer.alloc(14);
  b.write("curv", 0, "latin1");
  b.writeUInt32BE(1, 8);
  b.writeUInt16BE(Math.round(gamma * 256), 12);
  return b;
}

function pad4(b) {
  return b.length % 4 === 0 ? b : Buffer.concat([b, Buffer.alloc(4 - (b.length % 4))]);
}

// A display profile, version 2.1: sRGB primaries adapted to D50 and a plain 2.2 gamma.
function iccProfile() {
  const d50 = [0.9642, 1.0, 0.8249];
  const trc = gammaCurveTag(2.2);
  const tags = [
    ["desc", textDescriptionTag("morgenfeld sRGB")],
    ["cprt", textTag("No copyright, use freely")],
    ["wtpt", xyzTag(...d50)],
    ["rXYZ", xyzTag(0.43607, 0.22249, 0.01392)],
    ["gXYZ", xyzTag(0.38515, 0.71687, 0.09708)],
    ["bXYZ", xyzTag(0.14307, 0.06061, 0.7141)],
    ["rTRC", trc],
    ["gTRC", trc],
    ["bTRC", trc],
  ];
  const table = Buffer.alloc(4 + 12 * tags.length);
  table.writeUInt32BE(tags.length, 0);
  const blobs = [];
  const offsets = new Map(); // tags that share one curve share its bytes
  let offset = 128 + table.length;
  tags.forEach(([sig, data], i) => {
    if (!offsets.has(data)) {
      offsets.set(data, offset);
      const padded = pad4(data);
      blobs.push(padded);
      offset += padded.length;
    }
    const e = 4 + 12 * i;
    table.write(sig, e, "latin1");
    table.writeUInt32BE(offsets.get(data), e + 4);
    table.writeUInt32BE(data.length, e + 8);
  });
  const header = Buffer.alloc(128);
  header.writeUInt32BE(offset, 0);
  header.writeUInt32BE(0x02100000, 8);
  header.write("mntr", 12, "latin1");
  header.write("RGB ", 16, "latin1");
  header.write("XYZ ", 20, "latin1");
  [2026, 12, 20, 0, 0, 0].forEach((v, i) => header.writeUInt16BE(v, 24 + 2 * i));
  header.write("acsp", 36, "latin1");
  header.writeUInt32BE(0, 64); // perceptual
  s15f16(d50[0]).copy(header, 68);
  s15f16(d50[1]).copy(header, 72);
  s15f16(d50[2]).copy(header, 76);
  return Buffer.concat([header, table, ...blobs]);
}

// --- PNG -------------------------------------------------------------------------------------

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

function paeth(a, b, c) {
  const p = a + b - c;
  const pa = Math.abs(p - a);
  const pb = Math.abs(p - b);
  const pc = Math.abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Each row gets the filter whose output has the smallest sum of absolute signed bytes, the usual
// heuristic for a small file.
function filterRows(px) {
  const stride = SIZE * 4;
  const rows = [];
  for (let y = 0; y < SIZE; y++) {
    const cur = px.subarray(y * stride, (y + 1) * stride);
    const prev = y > 0 ? px.subarray((y - 1) * stride, y * stride) : Buffer.alloc(stride);
    let best = null;
    let bestCost = Infinity;
    for (let f = 0; f < 5; f++) {
      const out = Buffer.alloc(stride + 1);
      out[0] = f;
      let cost = 0;
      for (let i = 0; i < stride; i++) {
        const a = i >= 4 ? cur[i - 4] : 0;
        const b = prev[i];
        const c = i >= 4 ? prev[i - 4] : 0;
        const pred = [0, a, b, (a + b) >> 1, paeth(a, b, c)][f];
        const v = (cur[i] - pred) & 0xff;
        out[i + 1] = v;
        cost += v < 128 ? v : 256 - v;
      }
      if (cost < bestCost) {
        bestCost = cost;
        best = out;
      }
    }
    rows.push(best);
  }
  return Buffer.concat(rows);
}

function png(px) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(SIZE, 0);
  ihdr.writeUInt32BE(SIZE, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // RGBA
  ihdr[10] = 0; // deflate
  ihdr[11] = 0; // adaptive filtering
  ihdr[12] = 0; // not interlaced
  const iccp = Buffer.concat([
    Buffer.from("morgenfeld sRGB\0\0", "latin1"),
    zlib.deflateSync(iccProfile(), { level: 9 }),
  ]);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("iCCP", iccp),
    chunk("IDAT", zlib.deflateSync(filterRows(px), { level: 9, memLevel: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

if (process.argv.length !== 3) {
  process.stderr.write("usage: favicon.js OUT.png\n");
  process.exit(2);
}
fs.writeFileSync(process.argv[2], png(render()));
