import { chromium } from "playwright-core";
const base = "http://localhost:8092";
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
const page = await browser.newPage();
page.on("console", (m) => console.log("console", m.type(), m.text()));
page.on("pageerror", (e) => console.log("pageerror", String(e)));
const head = () => page.evaluate(() => ({
  title: document.title,
  description: document.querySelector('meta[name="description"]')?.content,
  canonical: document.querySelector('link[rel="canonical"]')?.href,
  alternates: [...document.querySelectorAll('link[rel="alternate"][hreflang]')].map((l) => `${l.hreflang} ${l.href}`).sort(),
  og: [...document.querySelectorAll('meta[property^="og:"]')].map((m) => `${m.getAttribute("property")} ${m.content}`).sort(),
  focus: document.activeElement?.tagName + " " + document.activeElement?.textContent,
  preload: document.querySelectorAll("[preload]").length,
}));
await page.goto(base + "/de/");
console.log(await head());
await page.click('main a[href="/de/kueste"]');
await page.waitForFunction(() => document.querySelector("main h1")?.textContent === "Küste");
const swapped = await head();
console.log(swapped);
await page.click('header nav a[hreflang="en"]');
await page.waitForTimeout(500);
console.log(await head());
await page.goBack(); await page.waitForTimeout(500);
console.log("back", await head());
await page.goBack(); await page.waitForTimeout(500);
console.log("back2", await head());
const p2 = await browser.newPage();
await p2.goto(base + "/de/kueste");
console.log("full", await p2.evaluate(() => document.title));
await browser.close();
