// The medians of Lighthouse runs, side by side: the scores of performance, accessibility, best
// practices and SEO (0 to 100) and the largest contentful paint, per path and server.
//
//   node scores.mjs DIR
//
// DIR holds the JSON reports, named SERVER@PATH@ROUND.json with the path's slashes as "_";
// each median is over the rounds of one server and path (the lower middle of an even count).
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";

import { tableRow } from "./shared.mjs";

const dir = process.argv[2];
if (!dir) {
  console.error("usage: node scores.mjs DIR");
  process.exit(2);
}
const categories = ["performance", "accessibility", "best-practices", "seo"];
const median = (values) => {
  const sorted = values.filter((v) => v !== null && !Number.isNaN(v)).sort((a, b) => a - b);
  return sorted.length === 0 ? NaN : sorted[Math.floor((sorted.length - 1) / 2)];
};

const groups = new Map();
for (const file of readdirSync(dir).filter((f) => f.endsWith(".json")).sort()) {
  const [server, path] = file.split("@");
  const report = JSON.parse(readFileSync(join(dir, file), "utf8"));
  const key = `${path.replaceAll("_", "/")}\t${server}`;
  if (!groups.has(key)) groups.set(key, []);
  groups.get(key).push(report);
}

const version = [...groups.values()][0]?.[0]?.lighthouseVersion ?? "?";
console.log(`Lighthouse ${version}, mobile (default settings), median of the rounds`);
const row = (values) => tableRow(values, 15);
console.log(row(["path", "server", ...categories, "LCP s", "rounds"]));
for (const [key, reports] of [...groups].sort(([a], [b]) => a.localeCompare(b))) {
  const scores = categories.map((c) => {
    const m = median(reports.map((r) => r.categories[c]?.score ?? null));
    return Number.isNaN(m) ? "n/a" : Math.round(m * 100);
  });
  const lcp = median(reports.map((r) => r.audits["largest-contentful-paint"]?.numericValue ?? null));
  const seconds = Number.isNaN(lcp) ? "n/a" : (lcp / 1000).toFixed(2);
  console.log(row([...key.split("\t"), ...scores, seconds, reports.length]));
}
