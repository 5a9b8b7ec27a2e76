// Content mode in headless Chromium: from the home page to a page, to the other language and
// back, htmx swaps `main` and brings along the title, the rest of the head, the header's language
// links and the document's language, and focus moves to the new page's heading; the light and the
// dark theme and the print form differ as they should; no request leaves the site's origin; a missing page shows the site's 404;
// Lighthouse (mobile) gives the home page and a content page 100 for accessibility, best practices
// and SEO (these audits do not depend on timing; performance is printed, not asserted).
//
// Started by the CTest wrapper (browser_test.cpp), which runs Redis, Apache WebDAV and
// the server in content mode and passes: BASE_URL (the server), SITE_DIR (the sample content the
// store serves), SITE_NAME (the name the server was given), ARTIFACTS_DIR and optionally
// CHROMIUM.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { after, before, test } from "node:test";
import { chromium } from "playwright-core";

import { findChromium, launchOptions, reloadOverNetwork, requireEnv, samplePages } from "./chromium.mjs";

const BASE_URL = requireEnv("BASE_URL");
const SITE_DIR = requireEnv("SITE_DIR");
const SITE_NAME = requireEnv("SITE_NAME");
const ARTIFACTS_DIR = requireEnv("ARTIFACTS_DIR");

const pages = samplePages(SITE_DIR);

let browser;

before(async () => {
  mkdirSync(ARTIFACTS_DIR, { recursive: true });
  browser = await chromium.launch(launchOptions());
});

after(async () => {
  await browser?.close();
});

// A fresh German-speaking browser page that records every request and refuses any that leaves
// the server, so that a request to another origin shows up as a failure instead of going out.
async function openPage() {
  const context = await browser.newContext({ locale: "de-DE", viewport: { width: 1280, height: 800 } });
  const elsewhere = [];
  await context.route("**/*", (route) => {
    const url = new URL(route.request().url());
    if (url.origin === BASE_URL) return route.continue();
    elsewhere.push(url.href);
    return route.abort();
  });
  const page = await context.newPage();
  const problems = [];
  page.on("console", (m) => m.type() === "error" && problems.push(m.text()));
  page.on("pageerror", (e) => problems.push(String(e)));
  const requests = [];
  page.on("request", (r) => requests.push(r));
  return { page, context, problems, requests, elsewhere };
}

// htmx comes in once the visitor reaches for the page; a test that follows links points first.
async function enhanced(page) {
  await page.mouse.move(5, 5);
  await page.waitForSelector("html[data-enhanced]", { state: "attached", timeout: 20000 });
}

// Waits until the page shows `title` as its heading, document title and language `lang`.
async function showing(page, title, lang) {
  await page.waitForFunction(
    ([heading, documentTitle, language]) =>
      document.querySelector("main h1")?.textContent === heading &&
      document.title === documentTitle && document.documentElement.lang === language,
    [title, `${title} – ${SITE_NAME}`, lang], { timeout: 20000 });
}

test("home, page, other language and back keep the language, title and lang", async () => {
  const { page, context, problems, requests, elsewhere } = await openPage();
  try {
    await page.goto(`${BASE_URL}/de/`);
    await enhanced(page);
    assert.equal(await page.title(), SITE_NAME);
    assert.equal(await page.getAttribute("html", "lang"), "de");
    await page.evaluate(() => { window.loadedOnce = true; });
    const target = pages[0];

    await page.click(`main a[href="/de/${target.uid}"]`);
    await showing(page, target.de, "de");
    assert.equal(new URL(page.url()).pathname, `/de/${target.uid}`);

    await page.click('header nav a[hreflang="en"]');
    await showing(page, target.en, "en");
    assert.equal(new URL(page.url()).pathname, `/en/${target.uid}`);
    assert.equal(await page.getAttribute('header nav a[hreflang="de"]', "href"), `/de/${target.uid}`);
    assert.equal(await page.getAttribute("header > a", "href"), "/en/");

    await page.click('header nav a[hreflang="de"]');
    await showing(page, target.de, "de");

    await page.goBack();
    await showing(page, target.en, "en");

    await page.click("header > a");
    await page.waitForFunction((name) => document.title === name && !document.querySelector("main article"),
      SITE_NAME, { timeout: 20000 });
    const hrefs = await page.locator("main a[data-preload]").evaluateAll((links) => links.map((a) => a.getAttribute("href")));
    assert.deepEqual([...hrefs].sort(), pages.map((p) => `/en/${p.uid}`).sort());

    assert.ok(!requests.some((r) => r.isNavigationRequest() && r !== requests[0]), "a click loaded a new document");
    assert.equal(await page.evaluate(() => window.loadedOnce), true);
    await page.screenshot({ path: join(ARTIFACTS_DIR, "content-page.png") });
    assert.deepEqual(elsewhere, []);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

// The page's own part of the head, as a search engine or a link preview reads it.
function pageHead(page) {
  return page.evaluate(() => {
    const attribute = (selector, name) => document.head.querySelector(selector)?.getAttribute(name) ?? null;
    const og = Object.fromEntries([...document.head.querySelectorAll('meta[property^="og:"]')]
      .map((m) => [m.getAttribute("property"), m.content]));
    return {
      title: document.title,
      description: attribute('meta[name="description"]', "content"),
      canonical: attribute('link[rel="canonical"]', "href"),
      alternates: [...document.head.querySelectorAll('link[rel="alternate"][hreflang]')]
        .map((l) => `${l.hreflang} ${l.getAttribute("href")}`).sort(),
      og,
      titles: document.head.querySelectorAll("title").length,
    };
  });
}

test("after a swap the head is that of a full load and focus is on the new page's h1", async () => {
  const { page, context, problems } = await openPage();
  try {
    const target = pages[0];
    const fullLoads = {};
    for (const path of ["/de/", `/de/${target.uid}`, `/en/${target.uid}`]) {
      await page.goto(`${BASE_URL}${path}`);
      fullLoads[path] = await pageHead(page);
    }
    await page.goto(`${BASE_URL}/de/`);
    await enhanced(page);
    const steps = [
      [`/de/${target.uid}`, () => page.click(`main a[href="/de/${target.uid}"]`), target.de, "de"],
      [`/en/${target.uid}`, () => page.click('header nav a[hreflang="en"]'), target.en, "en"],
      [`/de/${target.uid}`, () => page.goBack(), target.de, "de"],
    ];
    for (const [path, act, title, lang] of steps) {
      await act();
      await showing(page, title, lang);
      assert.deepEqual(await pageHead(page), fullLoads[path], path);
      assert.deepEqual(await page.evaluate(() => [document.activeElement.tagName, document.activeElement.textContent]),
        ["H1", title], path);
    }
    // The first page came whole, not in a fragment: its snapshot in the history keeps its head too.
    await page.goBack();
    await page.waitForFunction((name) => document.title === name, SITE_NAME, { timeout: 20000 });
    assert.deepEqual(await pageHead(page), fullLoads["/de/"]);
    // Without a snapshot htmx fetches the whole document, whose head is the one to take.
    await page.evaluate(() => sessionStorage.removeItem("htmx-history-cache"));
    await page.goForward();
    await showing(page, target.de, "de");
    assert.deepEqual(await pageHead(page), fullLoads[`/de/${target.uid}`]);
    const og = fullLoads[`/de/${target.uid}`].og;
    for (const key of ["og:title", "og:url", "og:image"]) assert.ok(og[key], key);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test("the light and the dark theme differ and print is dark on white without a fixed header", async () => {
  const looks = {};
  for (const colorScheme of ["light", "dark"]) {
    const context = await browser.newContext({ colorScheme });
    try {
      const page = await context.newPage();
      await page.goto(`${BASE_URL}/de/${pages[0].uid}`);
      const look = () => page.evaluate(() => ({
        background: getComputedStyle(document.body).backgroundColor,
        text: getComputedStyle(document.querySelector("article p")).color,
        header: getComputedStyle(document.querySelector("header")).position,
      }));
      looks[colorScheme] = await look();
      await page.emulateMedia({ media: "print" });
      const printed = await look();
      assert.equal(printed.background, "rgb(255, 255, 255)", colorScheme);
      const channels = printed.text.match(/\d+/g).slice(0, 3).map(Number);
      assert.ok(channels.every((c) => c < 64), `printed text ${printed.text}`);
      assert.ok(!["fixed", "sticky"].includes(printed.header), printed.header);
    } finally {
      await context.close();
    }
  }
  assert.notEqual(looks.light.background, looks.dark.background);
  assert.notEqual(looks.light.text, looks.dark.text);
});

test("every cover and body image loads from the site itself", async () => {
  const { page, context, problems, elsewhere } = await openPage();
  try {
    for (const path of ["/de/", ...pages.map((p) => `/en/${p.uid}`)]) {
      await page.goto(`${BASE_URL}${path}`);
      await page.evaluate(() => [...document.images].forEach((i) => { i.loading = "eager"; }));
      await page.waitForFunction(
        () => [...document.images].every((i) => i.complete && i.naturalWidth > 0), null, { timeout: 20000 });
    }
    assert.deepEqual(elsewhere, []);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test("a missing page shows the site's 404 page, also when htmx fetches it", async () => {
  const { page, context, elsewhere } = await openPage();
  try {
    const response = await page.goto(`${BASE_URL}/de/gibtsnicht`);
    assert.equal(response.status(), 404);
    assert.equal(await page.title(), `Seite nicht gefunden – ${SITE_NAME}`);
    assert.equal(await page.locator("main h1").textContent(), "Seite nicht gefunden");

    await page.goto(`${BASE_URL}/en/`);
    await enhanced(page);
    await page.evaluate(() => {
      const a = document.createElement("a");
      a.href = "/en/missing";
      a.id = "missing";
      a.textContent = "missing";
      document.querySelector("main").prepend(a);
      htmx.process(a);
    });
    // Clicked from the script: the fixed header lies over the top of main.
    await page.evaluate(() => document.getElementById("missing").click());
    await page.waitForFunction(() => document.querySelector("main h1")?.textContent === "Page not found",
      null, { timeout: 20000 });
    assert.equal(await page.title(), `Page not found – ${SITE_NAME}`);
    assert.deepEqual(elsewhere, []);
  } finally {
    await context.close();
  }
});

// A context without routes, as Playwright turns the HTTP cache off in one that has them.
test("a reload revalidates the page with 304 and takes the built-in files from the cache", async () => {
  const context = await browser.newContext({ locale: "de-DE" });
  try {
    const page = await context.newPage();
    const first = await page.goto(`${BASE_URL}/de/${pages[0].uid}`, { waitUntil: "load" });
    assert.equal(first.status(), 200);
    const etag = await first.headerValue("etag");
    assert.match(etag ?? "", /^"[^"]+"$/, "the page has no strong ETag");
    const overNetwork = await reloadOverNetwork(context, page);
    const documents = overNetwork.filter((r) => r.type === "Document");
    assert.equal(documents.length, 1, JSON.stringify(overNetwork));
    assert.equal(documents[0].headers["if-none-match"], etag);
    assert.equal(documents[0].status, 304);
    const builtIn = overNetwork.filter((r) => /\.[0-9a-f]{8}\.(css|js)$/.test(r.path));
    assert.deepEqual(builtIn, [], "a built-in file went to the server again on the reload");
  } finally {
    await context.close();
  }
});

// Lighthouse's scores (0 to 100) of `path`, from its command line with Debian's chromium.
async function lighthouse(path) {
  const report = join(ARTIFACTS_DIR, `lighthouse${path.replaceAll("/", "_")}.json`);
  await promisify(execFile)(
    join("node_modules", ".bin", "lighthouse"),
    [`${BASE_URL}${path}`, "--quiet", "--output=json", `--output-path=${report}`,
      "--only-categories=performance,accessibility,best-practices,seo",
      "--chrome-flags=--headless --no-sandbox --disable-gpu"],
    { env: { ...process.env, CHROME_PATH: findChromium() }, timeout: 90000 });
  const categories = JSON.parse(readFileSync(report, "utf8")).categories;
  return Object.fromEntries(Object.entries(categories).map(([k, c]) => [k, Math.round(c.score * 100)]));
}

test("Lighthouse gives accessibility, best practices and SEO 100", async () => {
  for (const path of ["/de/", `/de/${pages[0].uid}`]) {
    const scores = await lighthouse(path);
    console.log(`lighthouse ${path}: ${JSON.stringify(scores)}`);
    assert.equal(scores.accessibility, 100, path);
    assert.equal(scores["best-practices"], 100, path);
    assert.equal(scores.seo, 100, path);
  }
});
