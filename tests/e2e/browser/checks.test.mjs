// Content mode held to two outside checkers over the sample site:
// - axe-core in headless Chromium on the German home page, a page of the sample content, a page
//   of every Markdown construct (footnotes, a table of contents, a task list, an aligned table,
//   highlighted code) and the 404 page, in the dark and the light theme, at 375 and 1440 px: no
//   violation (colour contrast included);
// - the Nu Html Checker (vnu.jar on Debian's Java, started once for all files) on every kind of
//   document (the home pages in both languages, both pages, the 404 page) and on the fragment
//   htmx gets for each of them (the same address with HX-Request: true), the fragment inside a
//   minimal document: no error.
// Each finding is printed with where it was found, so that a failing run lists all of them.
//
// Started by the CTest wrapper (browser_test.cpp), which runs Redis, Apache WebDAV and the server
// in content mode with fixtures/merkliste.md as the page merkliste, and passes BASE_URL,
// ARTIFACTS_DIR and optionally CHROMIUM; JAVA names the Java runtime (default: java on PATH).
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { after, test } from "node:test";
import { promisify } from "node:util";
import { chromium } from "playwright-core";

import { launchOptions, requireEnv } from "./chromium.mjs";

const BASE_URL = requireEnv("BASE_URL");
const ARTIFACTS_DIR = requireEnv("ARTIFACTS_DIR");
const require = createRequire(import.meta.url);

// The addresses checked, by kind; `status` is what the server must answer.
const documents = [
  { kind: "home-de", path: "/de/", status: 200 },
  { kind: "home-en", path: "/en/", status: 200 },
  { kind: "page", path: "/de/kueste", status: 200 },
  { kind: "markdown", path: "/de/merkliste", status: 200 },
  { kind: "not-found", path: "/de/gibt-es-nicht", status: 404 },
];
const inBrowser = documents.filter((d) => d.kind !== "home-en");
const themes = ["dark", "light"];
const widths = [375, 1440];

const browser = await chromium.launch(launchOptions());
after(() => browser.close());

// What axe-core finds on `path` once it has loaded with its images and font, each finding as
// "rule (impact): help — the elements' selectors": { violations, review }, where `review` holds
// what it could not decide (text over an image, whose contrast it cannot compute).
async function axeFindings(path, colorScheme, width) {
  const viewport = { width, height: 900 };
  const context = await browser.newContext({ colorScheme, viewport, locale: "de-DE" });
  try {
    const page = await context.newPage();
    await page.goto(`${BASE_URL}${path}`, { waitUntil: "networkidle" });
    await page.evaluate(() => document.fonts.ready);
    await page.addScriptTag({ path: require.resolve("axe-core/axe.min.js") });
    const results = await page.evaluate(() => window.axe.run(document));
    const lines = (found) => found.map((v) =>
      `${v.id} (${v.impact}): ${v.help} — ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
    return { violations: lines(results.violations), review: lines(results.incomplete) };
  } finally {
    await context.close();
  }
}

test("axe-core finds no violation in either theme at either width", async (t) => {
  for (const { kind, path } of inBrowser) {
    for (const colorScheme of themes) {
      for (const width of widths) {
        await t.test(`${kind} ${path} ${colorScheme} ${width}px`, async () => {
          const { violations, review } = await axeFindings(path, colorScheme, width);
          const where = `${kind} ${colorScheme} ${width}px`;
          for (const line of review) console.log(`axe to review ${where}: ${line}`);
          for (const line of violations) console.log(`axe ${where}: ${line}`);
          assert.deepEqual(violations, []);
        });
      }
    }
  }
});

// A fragment as the checker sees it: inside the smallest valid document.
const wrapFragment = (body) =>
  `<!DOCTYPE html><html lang="de"><head><title>x</title></head><body>${body}</body></html>`;

// The documents and fragments to check, each written to a file of the artifacts folder:
// { name, file }.
async function markupFiles() {
  const folder = join(ARTIFACTS_DIR, "markup");
  mkdirSync(folder, { recursive: true });
  const files = [];
  for (const { kind, path, status } of documents) {
    for (const fragment of [false, true]) {
      const answer = await fetch(`${BASE_URL}${path}`, { headers: fragment ? { "HX-Request": "true" } : {} });
      assert.equal(answer.status, status, `GET ${path}${fragment ? " (HX-Request)" : ""}`);
      const body = await answer.text();
      const name = `${kind}${fragment ? "-fragment" : ""}`;
      const file = join(folder, `${name}.html`);
      writeFileSync(file, fragment ? wrapFragment(body) : body);
      files.push({ name: `${name} ${path}`, file });
    }
  }
  return files;
}

// The checker's errors for each of `files`, in one run of vnu.jar: a map from file to lines
// "line:column message «extract»".
async function checkerErrors(files) {
  const jar = require.resolve("vnu-jar/build/dist/vnu.jar");
  const java = process.env.JAVA || "java";
  let output;
  try {
    output = await promisify(execFile)(java, ["-jar", jar, "--format", "json", "--errors-only",
      ...files.map((f) => f.file)], { maxBuffer: 16 << 20 });
  } catch (e) {
    // It exits with 1 when it finds an error; anything else is a checker that did not run.
    if (e.code !== 1 || !e.stderr) throw e;
    output = e;
  }
  const errors = new Map(files.map((f) => [f.file, []]));
  for (const m of JSON.parse(output.stderr).messages) {
    const file = decodeURIComponent(new URL(m.url).pathname);
    const where = m.lastLine === undefined ? "" : `${m.lastLine}:${m.firstColumn ?? m.lastColumn} `;
    const extract = m.extract ? ` «${m.extract.replace(/\s+/g, " ").trim()}»` : "";
    (errors.get(file) ?? errors.set(file, []).get(file)).push(`${where}${m.type}: ${m.message}${extract}`);
  }
  return errors;
}

test("the Nu Html Checker finds no error in any document or fragment", async (t) => {
  const files = await markupFiles();
  const errors = await checkerErrors(files);
  for (const { name, file } of files) {
    await t.test(name, () => {
      const found = errors.get(file);
      for (const line of found) console.log(`vnu ${name}: ${line}`);
      assert.deepEqual(found, []);
    });
  }
  const checked = new Set(files.map((f) => f.file));
  const elsewhere = [...errors].filter(([file, found]) => found.length > 0 && !checked.has(file));
  assert.deepEqual(elsewhere, [], "errors about no file checked");
});
