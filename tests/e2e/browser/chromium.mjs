// What the browser tests and benchmarks share: Debian's Chromium started headless without the
// background traffic a fresh profile would make, their settings, and the sample pages.
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { delimiter, join } from "node:path";

// CHROMIUM when set, else chromium on PATH, else /usr/bin/chromium.
export function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH ?? "").split(delimiter)) {
    const candidate = join(dir, "chromium");
    if (dir && existsSync(candidate)) return candidate;
  }
  return "/usr/bin/chromium";
}

// The options of playwright-core's chromium.launch.
export function launchOptions() {
  return {
    executablePath: findChromium(),
    headless: true,
    args: [
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  };
}

// The value of the environment variable `name`; the test fails when it is not set.
export function requireEnv(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} must be set`);
  return value;
}

// The pages of the sample content in `siteDir`: every folder not starting with "." or "_", with
// the title lines of its German and English content files.
export function samplePages(siteDir) {
  const titleOf = (uid, file) => /^#\s+(.+)$/m.exec(readFileSync(join(siteDir, uid, file), "utf8"))[1];
  return readdirSync(siteDir, { withFileTypes: true })
    .filter((e) => e.isDirectory() && !/^[._]/.test(e.name))
    .map((e) => ({ uid: e.name, de: titleOf(e.name, "index.md"), en: titleOf(e.name, "index.en.md") }));
}

// Reloads `page` (of `context`) and returns what went to the network for it: each request's
// path, resource type, request headers (names in lower case) and the status the server sent.
// For a revalidated resource responseReceived reports the cached 200; the status on the wire
// comes with responseReceivedExtraInfo. Requests answered from the cache carry no headers here
// and are left out.
export async function reloadOverNetwork(context, page) {
  const cdp = await context.newCDPSession(page);
  await cdp.send("Network.enable");
  const sent = new Map();
  const update = (id, fields) => sent.set(id, { ...sent.get(id), ...fields });
  cdp.on("Network.requestWillBeSent", (e) => update(e.requestId, { path: new URL(e.request.url).pathname }));
  cdp.on("Network.requestWillBeSentExtraInfo", (e) => {
    update(e.requestId, {
      headers: Object.fromEntries(Object.entries(e.headers).map(([k, v]) => [k.toLowerCase(), v])),
    });
  });
  cdp.on("Network.responseReceived", (e) => update(e.requestId, { type: e.type }));
  cdp.on("Network.responseReceivedExtraInfo", (e) => update(e.requestId, { status: e.statusCode }));
  await page.reload({ waitUntil: "load" });
  return [...sent.values()].filter((r) => r.headers);
}
