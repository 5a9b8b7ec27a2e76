import { chromium } from "playwright-core";
const base = process.env.BASE ?? "http://localhost:8092";
const out = process.env.OUT ?? "/tmp/b20/shots";
const paths = (process.env.PATHS ?? "/de/,/de/kueste,/de/markdown,/de/gibtsnicht").split(",");
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
for (const scheme of ["dark", "light"]) {
  for (const width of [375, 1440]) {
    const ctx = await browser.newContext({ colorScheme: scheme, viewport: { width, height: width < 500 ? 800 : 900 } });
    const page = await ctx.newPage();
    for (const p of paths) {
      await page.goto(base + p, { waitUntil: "networkidle" });
      const name = `${p.replaceAll("/", "_") || "_"}-${width}-${scheme}.png`;
      await page.screenshot({ path: `${out}/${name}`, fullPage: process.env.FULL === "1" });
    }
    await ctx.close();
  }
}
await browser.close();
