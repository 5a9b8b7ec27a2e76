// Markdown as authors write it, in headless Chromium: a table of contents, a footnote and its way
// back, a heading's link to itself that shows on keyboard focus, a link to a heading's id,
// highlighted code, a right-aligned table column and task list checkboxes named by their item.
//
// Started by the CTest wrapper (browser_test.cpp), which runs the server in content mode with the
// page fixtures/merkliste.md in the store as "merkliste" and passes BASE_URL and ARTIFACTS_DIR.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { chromium } from "playwright-core";

import { launchOptions, requireEnv } from "./chromium.mjs";

const BASE_URL = requireEnv("BASE_URL");

let browser;
let page;
const problems = [];

before(async () => {
  browser = await chromium.launch(launchOptions());
  const context = await browser.newContext({ locale: "de-DE", viewport: { width: 1280, height: 800 } });
  page = await context.newPage();
  page.on("console", (m) => m.type() === "error" && problems.push(m.text()));
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.goto(`${BASE_URL}/de/merkliste`);
});

after(async () => {
  await browser?.close();
});

const opacity = (locator) => locator.evaluate((e) => getComputedStyle(e).opacity);

test("a footnote leads to its note and back", async () => {
  await page.click("sup.footnote-ref a");
  assert.equal(new URL(page.url()).hash, "#fn-1");
  const note = page.locator("section.footnotes li#fn-1");
  assert.match(await note.textContent(), /Am Freitag früh\./);
  await note.locator("a.footnote-backref").click();
  assert.equal(new URL(page.url()).hash, "#fnref-1");
});

test("the table of contents asked for in the front matter leads to each section", async () => {
  const toc = page.locator("nav.toc");
  assert.deepEqual(await toc.locator("a").allTextContents(), ["Erster Abschnitt", "Zweiter Abschnitt"]);
  await toc.locator('a[href="#zweiter-abschnitt"]').click();
  assert.equal(new URL(page.url()).hash, "#zweiter-abschnitt");
  assert.equal(await page.locator("section.footnotes").getAttribute("aria-label"), "Fußnoten");
});

test("a heading's self-link is hidden until it has keyboard focus", async () => {
  const heading = page.locator("h2#zweiter-abschnitt");
  const anchor = heading.locator("a.anchor");
  assert.equal(await anchor.getAttribute("href"), "#zweiter-abschnitt");
  await page.mouse.move(0, 0);
  assert.equal(await opacity(anchor), "0");
  await anchor.focus();
  assert.equal(await opacity(anchor), "1");
  assert.equal(await page.getByRole("heading", { name: /^Zweiter Abschnitt/ }).count(), 1);
});

test("a link to a heading's id scrolls to it below the fixed header", async () => {
  await page.click('main p a[href="#zweiter-abschnitt"]');
  assert.equal(new URL(page.url()).hash, "#zweiter-abschnitt");
  const top = await page.locator("h2#zweiter-abschnitt").evaluate((e) => e.getBoundingClientRect().top);
  const header = await page.locator("#site-header").evaluate((e) => e.getBoundingClientRect().bottom);
  assert.ok(top >= header, `heading at ${top} under the header ending at ${header}`);
});

test("code is highlighted in colours of its own", async () => {
  const code = page.locator("pre code.language-python");
  const keyword = code.locator("span.hl-keyword").first();
  assert.equal(await keyword.textContent(), "def");
  const colours = await code.evaluate((e) => [
    getComputedStyle(e).color,
    getComputedStyle(e.querySelector(".hl-keyword")).color,
    getComputedStyle(e.querySelector(".hl-comment")).color,
  ]);
  assert.equal(new Set(colours).size, 3, `colours ${colours}`);
});

test("a right-aligned column is right-aligned", async () => {
  const cell = page.locator("td.align-right");
  assert.equal(await cell.evaluate((e) => getComputedStyle(e).textAlign), "right");
});

test("task checkboxes are disabled and named by their item", async () => {
  const done = page.getByRole("checkbox", { name: "Koffer packen" });
  const open = page.getByRole("checkbox", { name: "Fenster schließen" });
  assert.equal(await done.isChecked(), true);
  assert.equal(await open.isChecked(), false);
  assert.equal(await open.isDisabled(), true);
});

test("the page logs no errors", () => {
  assert.deepEqual(problems, []);
});
