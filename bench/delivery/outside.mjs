// Stands in on loopback for the two outside origins the page links to, so that a visit never
// leaves the machine: the CDN's htmx preload extension (the published file, with CORS, so the
// page's integrity check passes, in brotli or gzip when asked for, as a CDN sends it) and, for
// any other path, a placeholder PNG.
//
//   node outside.mjs PORT PNG_FILE
//
// Runs until it is stopped; the answers carry the caching headers of a CDN (one year, immutable)
// so that both servers under test see the same outside traffic.
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { brotliCompressSync, constants, gzipSync } from "node:zlib";

const [port, pngFile] = process.argv.slice(2);
if (!port || !pngFile) {
  console.error("usage: node outside.mjs PORT PNG_FILE");
  process.exit(2);
}

const require = createRequire(import.meta.url);
const preload = readFileSync(
  join(dirname(require.resolve("htmx-ext-preload/package.json")), "dist/preload.min.js"));
const forms = {
  br: brotliCompressSync(preload, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }),
  gzip: gzipSync(preload, { level: 9 }),
};
const png = readFileSync(pngFile);

// The coding of the script's answer: brotli, else gzip, when the request names them (and not
// with q=0).
function codingFor(acceptEncoding = "") {
  const named = acceptEncoding.split(",")
    .map((c) => c.trim().toLowerCase().split(/\s*;\s*/))
    .filter(([, ...params]) => !params.some((p) => /^q=0(\.0*)?$/.test(p)))
    .map(([name]) => name);
  return ["br", "gzip"].find((c) => named.includes(c));
}
const cached = { "Cache-Control": "public, max-age=31536000, immutable" };

createServer((req, res) => {
  if (req.url === "/npm/htmx-ext-preload@2.1.2") {
    const coding = codingFor(req.headers["accept-encoding"]);
    const body = coding ? forms[coding] : preload;
    res.writeHead(200, {
      ...cached,
      "Content-Type": "application/javascript; charset=utf-8",
      "Access-Control-Allow-Origin": "*",
      Vary: "Accept-Encoding",
      ...(coding ? { "Content-Encoding": coding } : {}),
      "Content-Length": body.length,
    });
    res.end(body);
    return;
  }
  res.writeHead(200, { ...cached, "Content-Type": "image/png", "Content-Length": png.length });
  res.end(png);
}).listen(Number(port), "127.0.0.1");
