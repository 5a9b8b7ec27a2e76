// Bytes on the wire of a first visit, per server and path, by type, read from the DevTools
// protocol: every response's encodedDataLength (headers and body as received, a redirect's hop
// included) in headless Chromium as a phone sees the page: 412 px wide at a device scale factor
// of 1.75, touch, a fresh browser context (empty cache) per visit, until the network is quiet.
//
//   node visits.mjs NAME=BASE_URL[,PATH_SUFFIX] ... -- PATH ...
//       e.g. ours=http://127.0.0.1:8080 peer=http://127.0.0.1:8081,/ -- /de/ /de/kueste
//
// PATH_SUFFIX ("/") is added to a path that does not end in one (shared.mjs). CHROMIUM names
// the browser.
import { chromium } from "playwright-core";

import { launchOptions } from "../../tests/e2e/browser/chromium.mjs";
import { addressOn, parseServers, tableRow } from "./shared.mjs";

const types = ["document", "css", "js", "font", "image", "other"];
const typeOf = {
  Document: "document", Stylesheet: "css", Script: "js", Font: "font", Image: "image",
};

// The bytes of one first visit of `url`: { total, document, css, js, font, image, other }.
async function firstVisit(browser, url) {
  const context = await browser.newContext({
    viewport: { width: 412, height: 915 }, deviceScaleFactor: 1.75, isMobile: true, hasTouch: true,
    locale: "de-DE",
  });
  try {
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send("Network.enable");
    const kind = new Map();
    const bytes = Object.fromEntries(["total", ...types].map((t) => [t, 0]));
    const add = (type, n) => {
      bytes[type] += n;
      bytes.total += n;
    };
    cdp.on("Network.requestWillBeSent", (e) => {
      if (e.redirectResponse) add(typeOf[e.type] ?? "other", e.redirectResponse.encodedDataLength);
      kind.set(e.requestId, typeOf[e.type] ?? "other");
    });
    cdp.on("Network.loadingFinished", (e) => add(kind.get(e.requestId) ?? "other", e.encodedDataLength));
    await page.goto(url, { waitUntil: "networkidle" });
    await cdp.detach();
    return bytes;
  } finally {
    await context.close();
  }
}

const separator = process.argv.indexOf("--");
const servers = parseServers(process.argv.slice(2, separator < 0 ? undefined : separator));
const paths = separator < 0 ? [] : process.argv.slice(separator + 1);
if (servers.length === 0 || paths.length === 0) {
  console.error("usage: node visits.mjs NAME=BASE_URL[,PATH_SUFFIX] ... -- PATH ...");
  process.exit(2);
}

const browser = await chromium.launch(launchOptions());
try {
  console.log("first-visit bytes on the wire (Chromium, 412 px, DSF 1.75; DevTools encodedDataLength)");
  const cells = ["path", "server", "total", ...types];
  const row = (values) => tableRow(values, 9);
  console.log(row(cells));
  for (const path of paths) {
    for (const server of servers) {
      const bytes = await firstVisit(browser, `${server.base}${addressOn(server, path)}`);
      console.log(row([path, server.name, bytes.total, ...types.map((t) => bytes[t])]));
    }
  }
} finally {
  await browser.close();
}
