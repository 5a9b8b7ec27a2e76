// The contrast of the header's text over each cover, as the eye gets it, from screenshots: every
// page the German home page links to, opened at the top (its cover behind the header), in the
// dark and the light theme, at 375 and 1440 px. For each link of the header it takes two
// screenshots, one as shown and one with the header's text hidden (its colour transparent, no
// shadow: a shadow counts as not there), takes the glyph pixels (those the text changes most)
// and sets each one's WCAG relative luminance against that of the same pixel behind it; the
// link's contrast is the median over its glyph pixels. Prints, per server, theme and page, the
// lowest link with its contrast, and per server the minimum.
//
//   node contrast.mjs NAME=BASE_URL[,PATH_SUFFIX] ...
//
// PATH_SUFFIX as in shared.mjs. CHROMIUM names the browser.
import { chromium } from "playwright-core";

import { launchOptions } from "../../tests/e2e/browser/chromium.mjs";
import { addressOn, parseServers } from "./shared.mjs";

const themes = ["dark", "light"];
const widths = [375, 1440];
const hideText = "header, header * { color: transparent !important; text-shadow: none !important; " +
  "text-decoration-color: transparent !important; }";

// Runs in the page: the contrast of each of `boxes` (in the clip's pixels) between the shown and
// the hidden screenshot (PNG, base64), or null for a box without glyph pixels.
async function contrastsIn([shown, hidden, boxes]) {
  const pixels = async (base64) => {
    const blob = await (await fetch(`data:image/png;base64,${base64}`)).blob();
    const bitmap = await createImageBitmap(blob);
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const context = canvas.getContext("2d");
    context.drawImage(bitmap, 0, 0);
    return { width: bitmap.width, data: context.getImageData(0, 0, bitmap.width, bitmap.height).data };
  };
  const linear = (c) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
  const luminance = (d, i) =>
    0.2126 * linear(d[i] / 255) + 0.7152 * linear(d[i + 1] / 255) + 0.0722 * linear(d[i + 2] / 255);
  const a = await pixels(shown);
  const b = await pixels(hidden);
  return boxes.map(({ x, y, width, height }) => {
    const found = [];
    for (let row = y; row < y + height; row++) {
      for (let column = x; column < x + width; column++) {
        const i = (row * a.width + column) * 4;
        const change = Math.max(...[0, 1, 2].map((k) => Math.abs(a.data[i + k] - b.data[i + k])));
        found.push({ change, i });
      }
    }
    const strongest = Math.max(0, ...found.map((f) => f.change));
    if (strongest < 16) return null;
    const ratios = found.filter((f) => f.change >= strongest / 2).map(({ i }) => {
      const [l1, l2] = [luminance(a.data, i), luminance(b.data, i)].sort((p, q) => q - p);
      return (l1 + 0.05) / (l2 + 0.05);
    }).sort((p, q) => p - q);
    return ratios[Math.floor(ratios.length / 2)];
  });
}

// The lowest contrast of the header's links on `url`: { name, ratio }.
async function lowestLink(page, url) {
  await page.goto(url, { waitUntil: "networkidle" });
  await page.evaluate(() => document.fonts.ready);
  const links = await page.$$eval("header a", (as) => as.map((a) => {
    const r = a.getBoundingClientRect();
    return { name: a.textContent.trim(), x: Math.floor(r.x), y: Math.floor(r.y),
      width: Math.ceil(r.width), height: Math.ceil(r.height) };
  }));
  const viewport = page.viewportSize();
  const clip = { x: 0, y: 0, width: viewport.width, height: Math.min(viewport.height,
    Math.max(...links.map((l) => l.y + l.height))) };
  const boxes = links.map((l) => {
    const [x, y] = [Math.max(0, l.x), Math.max(0, l.y)];
    return { x, y, width: Math.min(l.width, clip.width - x), height: Math.min(l.height, clip.height - y) };
  });
  const shown = (await page.screenshot({ clip })).toString("base64");
  const style = await page.addStyleTag({ content: hideText });
  const hidden = (await page.screenshot({ clip })).toString("base64");
  await style.evaluate((element) => element.remove());
  const ratios = await page.evaluate(contrastsIn, [shown, hidden, boxes]);
  return links.map((l, i) => ({ name: l.name, ratio: ratios[i] }))
    .filter((l) => l.ratio !== null).sort((p, q) => p.ratio - q.ratio)[0] ?? { name: "-", ratio: NaN };
}

const servers = parseServers(process.argv.slice(2));
if (servers.length === 0) {
  console.error("usage: node contrast.mjs NAME=BASE_URL[,PATH_SUFFIX] ...");
  process.exit(2);
}
const browser = await chromium.launch(launchOptions());
try {
  console.log("header contrast over each cover (WCAG ratio of the glyph pixels; 4.5 is AA for text)");
  for (const server of servers) {
    const { name, base } = server;
    const home = await browser.newPage();
    await home.goto(`${base}/de/`);
    const links = await home.$$eval("main a[href^='/de/']", (as) => as.map((a) => a.getAttribute("href")));
    const pages = [...new Set(links)].map((p) => addressOn(server, p));
    await home.close();
    let minimum = { ratio: Infinity };
    for (const colorScheme of themes) {
      for (const width of widths) {
        const context = await browser.newContext({ colorScheme, viewport: { width, height: 800 } });
        const page = await context.newPage();
        for (const path of pages) {
          const lowest = await lowestLink(page, `${base}${path}`);
          console.log(`${name.padEnd(6)} ${colorScheme.padEnd(5)} ${String(width).padStart(4)}px ` +
            `${path.padEnd(22)} ${lowest.ratio.toFixed(2).padStart(6)}  ${lowest.name}`);
          if (lowest.ratio < minimum.ratio) minimum = { ...lowest, colorScheme, width, path };
        }
        await context.close();
      }
    }
    console.log(`${name}: minimum ${minimum.ratio.toFixed(2)} (${minimum.name}, ${minimum.path}, ` +
      `${minimum.colorScheme}, ${minimum.width}px)`);
  }
} finally {
  await browser.close();
}
