// Prints the category scores of a Lighthouse JSON report (0 to 100) and the score of its
// text-compression audit.
//
//   node scores.mjs REPORT.json
import { readFileSync } from "node:fs";

const file = process.argv[2];
if (!file) {
  console.error("usage: node scores.mjs REPORT.json");
  process.exit(2);
}
const report = JSON.parse(readFileSync(file, "utf8"));
const percent = (score) => (score === null || score === undefined ? "n/a" : Math.round(score * 100));

const { lighthouseVersion, configSettings, finalDisplayedUrl } = report;
console.log(`Lighthouse ${lighthouseVersion}, ${configSettings.formFactor}, ${finalDisplayedUrl}`);
for (const id of ["performance", "accessibility", "best-practices", "seo"]) {
  const category = report.categories[id];
  console.log(`  ${id.padEnd(24)}${category ? percent(category.score) : "not run"}`);
}
const audit = report.audits["uses-text-compression"];
let shown = "not in this version";
if (audit && audit.score === null) shown = audit.scoreDisplayMode;
else if (audit) shown = percent(audit.score) + (audit.displayValue ? ` (${audit.displayValue})` : "");
console.log(`  ${"uses-text-compression".padEnd(24)}${shown}`);
for (const item of audit?.details?.items ?? []) console.log(`    uncompressed: ${item.url}`);
const failed = Object.values(report.audits).filter((a) => a.score !== null && a.score < 0.9 &&
  a.scoreDisplayMode !== "informative" && a.scoreDisplayMode !== "manual");
if (failed.length > 0) console.log(`  below 90: ${failed.map((a) => a.id).join(", ")}`);
