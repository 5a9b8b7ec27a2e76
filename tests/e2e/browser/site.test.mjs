// The whole site in headless Chromium: the language redirect, the home page tiles, htmx
// navigation into `main`, the built-in font, the preload extension's integrity digest, and the
// compressed answers and revalidation a browser gets by itself.
//
// Started by the CTest wrapper (browser_test.cpp), which runs Redis, Apache WebDAV and the server
// and passes: BASE_URL (the server), CDN_ORIGIN and PLACEHOLDER_ORIGIN (loopback origins the
// server was given; nothing listens there, this script answers them itself), SITE_DIR (the
// sample content the store serves), ARTIFACTS_DIR (for screenshots) and optionally CHROMIUM.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { chromium } from "playwright-core";

import { launchOptions, reloadOverNetwork, requireEnv, samplePages } from "./chromium.mjs";

const BASE_URL = requireEnv("BASE_URL");
const CDN_ORIGIN = requireEnv("CDN_ORIGIN");
const PLACEHOLDER_ORIGIN = requireEnv("PLACEHOLDER_ORIGIN");
const SITE_DIR = requireEnv("SITE_DIR");
const ARTIFACTS_DIR = requireEnv("ARTIFACTS_DIR");

const require = createRequire(import.meta.url);
const preloadScript = readFileSync(
  join(dirname(require.resolve("htmx-ext-preload/package.json")), "dist/preload.min.js"));
const placeholderImage = readFileSync(join(SITE_DIR, "morgentau/cover.png"));

// The pages the store holds: every folder not starting with "." or "_", with its German and
// English titles.
const pages = samplePages(SITE_DIR);

let browser;

before(async () => {
  mkdirSync(ARTIFACTS_DIR, { recursive: true });
  browser = await chromium.launch(launchOptions());
});

after(async () => {
  await browser?.close();
});

// A fresh German-speaking browser page. Requests to the CDN and the placeholder service are
// answered here (the preload extension with CORS, so its integrity check runs as it would on the
// real CDN); anything else off the server is refused, so the browser never leaves loopback.
async function openPage() {
  const context = await browser.newContext({ locale: "de-DE", viewport: { width: 1280, height: 800 } });
  await context.route("**/*", (route) => {
    const url = new URL(route.request().url());
    if (url.origin === BASE_URL) return route.continue();
    if (url.origin === CDN_ORIGIN && url.pathname === "/npm/htmx-ext-preload@2.1.2") {
      return route.fulfill({
        status: 200,
        contentType: "application/javascript; charset=utf-8",
        headers: { "Access-Control-Allow-Origin": "*" },
        body: preloadScript,
      });
    }
    if (url.origin === PLACEHOLDER_ORIGIN) {
      return route.fulfill({ status: 200, contentType: "image/png", body: placeholderImage });
    }
    return route.abort();
  });
  const page = await context.newPage();
  const problems = [];
  page.on("console", (m) => m.type() === "error" && problems.push(m.text()));
  page.on("pageerror", (e) => problems.push(String(e)));
  const requests = [];
  page.on("request", (r) => requests.push(r));
  return { page, context, problems, requests };
}

const pathOf = (request) => new URL(request.url()).pathname;

test("the root redirects to /de/ and shows one tile per page with its cover", async () => {
  const { page, context, problems } = await openPage();
  try {
    const response = await page.goto(`${BASE_URL}/`);
    assert.equal(new URL(page.url()).pathname, "/de/");
    assert.equal(response.status(), 200);
    assert.equal(await page.title(), "hello");
    assert.equal(await page.getAttribute("html", "lang"), "de");

    const tiles = page.locator("main a[preload]");
    assert.equal(await tiles.count(), pages.length);
    const titles = await page.locator("main a[preload] h2").allTextContents();
    assert.deepEqual([...titles].sort(), pages.map((p) => p.de).sort());
    const hrefs = await tiles.evaluateAll((links) => links.map((a) => a.getAttribute("href")));
    assert.deepEqual([...hrefs].sort(), pages.map((p) => `/${p.uid}`).sort());

    // Every cover travels /images/{uid} -> language redirect -> image endpoint -> store.
    await page.waitForFunction(
      () => [...document.querySelectorAll("main img")].every((i) => i.complete && i.naturalWidth > 0),
      null, { timeout: 20000 });
    const sizes = await page.locator("main img").evaluateAll((imgs) => imgs.map((i) => i.naturalWidth));
    assert.deepEqual(sizes, pages.map(() => 720));

    await page.screenshot({ path: join(ARTIFACTS_DIR, "home.png"), fullPage: true });
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test("clicking a tile swaps main through an htmx request, without reloading the document", async () => {
  const { page, context, problems, requests } = await openPage();
  try {
    await page.goto(`${BASE_URL}/de/`);
    await page.evaluate(() => { window.loadedOnce = true; });
    const target = pages[0];
    requests.length = 0;

    await page.click(`main a[href="/${target.uid}"]`);
    await page.waitForFunction(() => document.querySelector("main h2")?.textContent === "This is my page Title",
      null, { timeout: 20000 });

    const htmxRequests = requests.filter(
      (r) => pathOf(r).endsWith(`/${target.uid}`) && r.headers()["hx-request"] === "true");
    assert.ok(htmxRequests.length > 0, `no request with HX-Request: true among ${requests.map((r) => r.url())}`);
    assert.ok(!requests.some((r) => r.isNavigationRequest()), "the click loaded a new document");
    assert.equal(await page.evaluate(() => window.loadedOnce), true);
    assert.equal(await page.locator("header").count(), 1);
    assert.equal(await page.locator("main").count(), 1);
    assert.equal(await page.locator("main section.prose h1").textContent(), "LOL");
    assert.match(new URL(page.url()).pathname, new RegExp(`/${target.uid}$`));

    await page.screenshot({ path: join(ARTIFACTS_DIR, "page.png") });
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test("the language link swaps in the English home page", async () => {
  const { page, context, problems } = await openPage();
  try {
    await page.goto(`${BASE_URL}/de/`);
    await page.click('header nav a[hreflang="en"]');
    const english = pages.map((p) => p.en).sort();
    await page.waitForFunction(
      (titles) => JSON.stringify([...document.querySelectorAll("main h2")].map((h) => h.textContent).sort()) ===
        JSON.stringify(titles),
      english, { timeout: 20000 });
    assert.equal(new URL(page.url()).pathname, "/en");
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test("the text is set in the built-in Outfit font", async () => {
  const { page, context, problems, requests } = await openPage();
  try {
    const fontResponse = page.waitForResponse((r) => pathOf(r.request()) === "/fonts/Outfit-Latin-Variable.woff2");
    await page.goto(`${BASE_URL}/de/`);
    const font = await fontResponse;
    assert.equal(font.status(), 200);

    const state = await page.evaluate(async () => {
      await document.fonts.ready;
      return {
        family: getComputedStyle(document.querySelector("main h2")).fontFamily,
        loaded: [...document.fonts].filter((f) => f.family.replace(/"/g, "") === "Outfit" && f.status === "loaded").length,
        usable: document.fonts.check('700 30px "Outfit"'),
      };
    });
    assert.match(state.family, /^"?Outfit"?,/);
    assert.ok(state.loaded > 0, "no Outfit face loaded");
    assert.equal(state.usable, true);
    assert.ok(requests.some((r) => pathOf(r) === "/css/output.css"));
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

// Playwright turns Chromium's HTTP cache off in a context with routes, so this one has none: the
// preload extension and placeholder requests go to the loopback ports where nothing listens and
// fail at once. Chromium asks for brotli by itself; a reload revalidates the document (max-age 45)
// with the ETag it holds and gets 304, while the day-long built-in files come from the cache.
test("the built-in files arrive in brotli and a reload revalidates the page with 304", async () => {
  const context = await browser.newContext({ locale: "de-DE" });
  try {
    const page = await context.newPage();
    const builtIn = ["/css/output.css", "/js/htmx.min.js"];
    const responses = [];
    page.on("response", (r) => builtIn.includes(pathOf(r.request())) && responses.push(r));
    const first = await page.goto(`${BASE_URL}/de/`, { waitUntil: "load" });
    assert.equal(first.status(), 200);
    assert.match(await first.request().headerValue("accept-encoding"), /\bbr\b/);
    const encodings = await Promise.all(
      responses.map(async (r) => [pathOf(r.request()), await r.headerValue("content-encoding")]));
    assert.deepEqual(Object.fromEntries(encodings), { "/css/output.css": "br", "/js/htmx.min.js": "br" });
    const etag = await first.headerValue("etag");
    assert.match(etag ?? "", /^"[^"]+"$/, "the document has no strong ETag");

    const overNetwork = await reloadOverNetwork(context, page);
    const documents = overNetwork.filter((r) => r.type === "Document");
    assert.equal(documents.length, 1, JSON.stringify(overNetwork));
    assert.equal(documents[0].path, "/de/");
    assert.equal(documents[0].headers["if-none-match"], etag);
    assert.equal(documents[0].status, 304);
    const refetched = overNetwork.filter((r) => builtIn.includes(r.path)).map((r) => r.path);
    assert.deepEqual(refetched, [], "a built-in file went to the server again on the reload");
  } finally {
    await context.close();
  }
});
