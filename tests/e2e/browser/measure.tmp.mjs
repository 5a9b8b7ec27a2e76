import { chromium } from "playwright-core";
const base = "http://localhost:8092";
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
const decoder = await (await browser.newContext()).newPage();
async function maxLuminance(png) {
  return decoder.evaluate(async (b64) => {
    const img = new Image(); img.src = "data:image/png;base64," + b64; await img.decode();
    const c = document.createElement("canvas"); c.width = img.width; c.height = img.height;
    const g = c.getContext("2d"); g.drawImage(img, 0, 0);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    const lin = (v) => { v /= 255; return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    let max = 0;
    for (let i = 0; i < d.length; i += 4) max = Math.max(max, 0.2126 * lin(d[i]) + 0.7152 * lin(d[i + 1]) + 0.0722 * lin(d[i + 2]));
    return max;
  }, png.toString("base64"));
}
const paths = ["/de/", "/en/", "/de/kueste", "/de/markdown", "/de/bergsee", "/de/herbstwald", "/de/morgentau", "/de/sommerwiese", "/de/sternennacht", "/de/winterlicht", "/de/fruehling", "/de/vorspann", "/de/gibtsnicht"];
for (const colorScheme of ["dark", "light"]) {
  for (const width of [375, 1440]) {
    const ctx = await browser.newContext({ colorScheme, viewport: { width, height: 900 } });
    const page = await ctx.newPage();
    let minSolid = [99, ""], minCover = [99, ""], cpl = [];
    for (const p of paths) {
      await page.goto(base + p, { waitUntil: "networkidle" });
      await page.evaluate(() => [...document.images].forEach((i) => { i.loading = "eager"; }));
      await page.waitForFunction(() => [...document.images].every((i) => i.complete));
      const solid = await page.evaluate(() => {
        const parse = (c) => c.match(/[\d.]+/g).map(Number);
        const lin = (v) => { v /= 255; return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
        const L = ([r, g, b]) => 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
        const bgOf = (e) => { for (; e; e = e.parentElement) { const c = parse(getComputedStyle(e).backgroundColor); if (c.length < 4 || c[3] === 1) { if (c.length >= 4 && c[3] === 0) continue; return c; } } return [255,255,255]; };
        let min = [99, ""];
        for (const e of document.querySelectorAll("body *")) {
          if (e.closest(".tile, .cover, template, head")) continue;
          const text = [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
          if (!text) continue;
          const fg = parse(getComputedStyle(e).color); const bg = bgOf(e);
          const a = L(fg), b = L(bg); const r = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
          if (r < min[0]) min = [r, e.tagName + "." + e.className + " " + e.textContent.slice(0, 20) + " " + getComputedStyle(e).color];
        }
        return min;
      });
      if (solid[0] < minSolid[0]) minSolid = [solid[0], p + " " + solid[1]];
      const titles = await page.locator(".cover-title").all();
      for (const t of titles) {
        await t.scrollIntoViewIfNeeded();
        await t.evaluate((e) => { e.style.color = "transparent"; e.style.textShadow = "none"; });
        const box = await t.boundingBox();
        const png = await page.screenshot({ clip: box });
        await t.evaluate((e) => { e.style.color = ""; e.style.textShadow = ""; });
        const lmax = await maxLuminance(png);
        const r = 1.05 / (lmax + 0.05);
        if (r < minCover[0]) minCover = [r, p + " " + (await t.textContent())];
      }
      const measure = await page.evaluate(() => {
        const p = document.querySelector("article p:not(.text-sm)");
        if (!p) return null;
        const c = document.createElement("canvas").getContext("2d"); const s = getComputedStyle(p);
        c.font = `${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
        const text = p.textContent; return Math.round(p.clientWidth / (c.measureText(text).width / text.length));
      });
      if (measure) cpl.push(measure);
    }
    console.log(colorScheme, width, "min solid contrast", minSolid[0].toFixed(2), minSolid[1], "| min cover title contrast", minCover[0].toFixed(2), minCover[1], "| chars/line", Math.min(...cpl), "-", Math.max(...cpl));
    await ctx.close();
  }
}
await browser.close();
