// Bytes on the wire of the German home page /de/ in headless Chromium, read from the DevTools
// protocol: every response's encodedDataLength (headers and body as received; a redirect's from
// the hop that follows it, a revalidation's 304, nothing for an answer from the cache).
//
//   node visits.mjs list BASE_URL
//       the paths /de/ loads from BASE_URL's origin (redirects included), one a line
//   node visits.mjs compare NAME=BASE_URL [NAME=BASE_URL ...]
//       for each server a first visit in a fresh browser context, then, after REPEAT_AFTER
//       seconds (default 46: past the pages' max-age of 45 s, so that the document and the
//       images revalidate as on a later visit), a repeat visit: a second navigation to /de/ in
//       the same context. Prints the totals and, per path, what each visit cost.
//
// CHROMIUM names the browser (default: chromium on PATH, else /usr/bin/chromium).
import { setTimeout as sleep } from "node:timers/promises";
import { chromium } from "playwright-core";

import { launchOptions } from "../../tests/e2e/browser/chromium.mjs";

// Loads /de/ of `base` in a new page of `context` until the network is quiet; returns every
// response as { path, status, bytes, coding, own } in the order they finished, where `own` says
// whether it came from `base`'s origin and `status` is "cache" for an answer from the cache.
async function visit(context, base) {
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send("Network.enable");
  const urls = new Map();
  const received = new Map();
  // The statuses as they came over the wire, per request (its redirects included): for a
  // revalidated answer responseReceived reports the cached 200, this event the 304. These events
  // come in no fixed order with the others, so they are read only once the page is loaded.
  const wire = new Map();
  const finished = [];
  cdp.on("Network.requestWillBeSent", (e) => {
    const hop = e.redirectResponse;
    if (hop) {
      finished.push({ url: hop.url, status: hop.encodedDataLength > 0 ? hop.status : "cache",
        bytes: hop.encodedDataLength });
    }
    urls.set(e.requestId, e.request.url);
  });
  cdp.on("Network.responseReceivedExtraInfo", (e) => {
    wire.set(e.requestId, [...(wire.get(e.requestId) ?? []), e.statusCode]);
  });
  cdp.on("Network.responseReceived", (e) => received.set(e.requestId, e.response));
  cdp.on("Network.loadingFinished", (e) => {
    const response = received.get(e.requestId);
    if (!response) return;
    const coding = Object.entries(response.headers).find(([k]) => k.toLowerCase() === "content-encoding");
    finished.push({ id: e.requestId, url: urls.get(e.requestId), status: response.status,
      bytes: e.encodedDataLength, coding: coding?.[1] });
  });
  await page.goto(`${base}/de/`, { waitUntil: "networkidle" });
  await cdp.detach();
  await page.close();

  const origin = new URL(base).origin;
  const finalStatus = (id, status, bytes) => {
    if (bytes === 0) return "cache";
    return (wire.get(id) ?? []).includes(304) ? 304 : status;
  };
  return finished.map(({ id, url, status, bytes, coding }) => {
    const u = new URL(url);
    if (id !== undefined) status = finalStatus(id, status, bytes);
    return { path: u.pathname, status, bytes, coding, own: u.origin === origin };
  });
}

function summary(responses) {
  const own = responses.filter((r) => r.own);
  return {
    bytes: own.reduce((n, r) => n + r.bytes, 0),
    network: own.filter((r) => r.bytes > 0).length,
    notModified: own.filter((r) => r.status === 304).length,
    outside: responses.filter((r) => !r.own).reduce((n, r) => n + r.bytes, 0),
  };
}

// "bytes status coding" of the responses for one path in a visit, or "-" when it had none.
function cell(responses, path) {
  const hits = responses.filter((r) => r.own && r.path === path);
  if (hits.length === 0) return "-";
  return hits.map((r) => [r.bytes, r.status, r.coding].filter((x) => x !== undefined).join(" ")).join(" + ");
}

const pad = (text, width) => String(text).padStart(width);

function printTotals(results, repeatAfter) {
  console.log(`bytes from the server under test (outside origins apart); repeat visit after ${repeatAfter} s`);
  const row = (cells) => cells.map((c, i) => (i === 0 ? String(c).padEnd(8) : pad(c, 15))).join(" ");
  console.log(row(["server", "first bytes", "responses", "repeat bytes", "over network", "304s", "outside 1st/2nd"]));
  for (const { name, first, repeat } of results) {
    const a = summary(first);
    const b = summary(repeat);
    console.log(row([name, a.bytes, a.network, b.bytes, b.network, b.notModified, `${a.outside}/${b.outside}`]));
  }
}

function printPaths(results) {
  const paths = [...new Set(results.flatMap(({ first, repeat }) => [...first, ...repeat])
    .filter((r) => r.own).map((r) => r.path))];
  const columns = results.flatMap(({ name, first, repeat }) => [[`${name} first`, first], [`${name} repeat`, repeat]]);
  const width = Math.max(...paths.map((p) => p.length), 4) + 2;
  console.log();
  console.log("per path: bytes status coding (\"cache\": from the browser's cache, no bytes)");
  console.log("path".padEnd(width) + columns.map(([h]) => pad(h, 20)).join(""));
  for (const path of paths) {
    console.log(path.padEnd(width) + columns.map(([, rs]) => pad(cell(rs, path), 20)).join(""));
  }
}

async function withBrowser(run) {
  const browser = await chromium.launch(launchOptions());
  try {
    return await run(browser);
  } finally {
    await browser.close();
  }
}

const newContext = (browser) => browser.newContext({ locale: "de-DE", viewport: { width: 1280, height: 800 } });

async function list(base) {
  await withBrowser(async (browser) => {
    const context = await newContext(browser);
    const responses = await visit(context, base);
    for (const path of new Set(responses.filter((r) => r.own).map((r) => r.path))) console.log(path);
    await context.close();
  });
}

async function compare(servers) {
  const repeatAfter = Number(process.env.REPEAT_AFTER ?? 46);
  await withBrowser(async (browser) => {
    const runs = [];
    for (const { name, base } of servers) {
      const context = await newContext(browser);
      runs.push({ name, base, context, first: await visit(context, base) });
    }
    await sleep(repeatAfter * 1000);
    for (const run of runs) {
      run.repeat = await visit(run.context, run.base);
      await run.context.close();
    }
    printTotals(runs, repeatAfter);
    printPaths(runs);
  });
}

const [command, ...args] = process.argv.slice(2);
if (command === "list" && args.length === 1) {
  await list(args[0]);
} else if (command === "compare" && args.length > 0 && args.every((a) => a.includes("="))) {
  await compare(args.map((a) => ({ name: a.slice(0, a.indexOf("=")), base: a.slice(a.indexOf("=") + 1) })));
} else {
  console.error("usage: node visits.mjs list BASE_URL | compare NAME=BASE_URL [NAME=BASE_URL ...]");
  process.exit(2);
}
