import { chromium } from "playwright-core";
const base = "http://localhost:8092";
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
for (const colorScheme of ["dark", "light"]) {
  const page = await browser.newPage({ colorScheme, viewport: { width: 1440, height: 900 } });
  await page.goto(base + "/de/", { waitUntil: "networkidle" });
  for (let i = 0; i < 5; i++) await page.keyboard.press("Tab");
  await page.screenshot({ path: `/tmp/b20/shots/focus-tile-1440-${colorScheme}.png` });
  await page.goto(base + "/de/markdown", { waitUntil: "networkidle" });
  await page.focus('article a[href^="#"]');
  await page.keyboard.press("Tab");
  await page.screenshot({ path: `/tmp/b20/shots/focus-prose-1440-${colorScheme}.png` });
  await page.close();
}
const page = await browser.newPage({ colorScheme: "dark", viewport: { width: 800, height: 1100 } });
await page.goto(base + "/de/kueste", { waitUntil: "networkidle" });
await page.emulateMedia({ media: "print" });
await page.screenshot({ path: `/tmp/b20/shots/print-kueste-dark-preference.png`, fullPage: true });
await page.goto(base + "/de/markdown", { waitUntil: "networkidle" });
await page.screenshot({ path: `/tmp/b20/shots/print-markdown-dark-preference.png`, fullPage: true });
await browser.close();
