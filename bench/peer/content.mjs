// Turns the sample content (a folder per page, as the site's store holds it) into hugo page
// bundles: content/UID/index.de.md and index.en.md with the page's images beside them.
//
//   node content.mjs SITE_DIR HUGO_DIR
//
// Languages as our server reads them: index.LANG.md for one language, else the plain index.md
// for both. Folders and files starting with "." or "_" are drafts and left out. The title comes
// from the front matter, else from the first "#" heading, which the layout then shows in its
// place (the heading leaves the body), else from the folder name.
import { cpSync, mkdirSync, readdirSync, readFileSync, existsSync, writeFileSync } from "node:fs";
import { basename, join } from "node:path";

const [siteDir, hugoDir] = process.argv.slice(2);
if (!siteDir || !hugoDir) {
  console.error("usage: node content.mjs SITE_DIR HUGO_DIR");
  process.exit(2);
}
const languages = ["de", "en"];
const draft = (name) => /^[._]/.test(name);

// The front matter block's lines and the Markdown after it.
function split(text) {
  const m = /^\uFEFF?---\r?\n([\s\S]*?)\r?\n(?:---|\.\.\.)\r?\n([\s\S]*)$/.exec(text);
  return m ? { matter: m[1].split(/\r?\n/), body: m[2] } : { matter: [], body: text.replace(/^\uFEFF/, "") };
}

function hugoPage(text, uid) {
  const { matter, body } = split(text);
  if (matter.some((line) => /^title\s*:/.test(line))) return ["---", ...matter, "---", body].join("\n");
  const heading = /^#[ \t]+(.+?)[ \t#]*$/m.exec(body);
  const title = heading ? heading[1] : uid;
  const rest = heading ? body.slice(0, heading.index) + body.slice(heading.index + heading[0].length) : body;
  return ["---", ...matter, `title: ${JSON.stringify(title)}`, "---", rest].join("\n");
}

for (const entry of readdirSync(siteDir, { withFileTypes: true })) {
  if (!entry.isDirectory() || draft(entry.name)) continue;
  const from = join(siteDir, entry.name);
  const to = join(hugoDir, "content", entry.name);
  const sourceOf = (lang) => [`index.${lang}.md`, "index.md"].find((f) => existsSync(join(from, f)));
  const sources = languages.map((lang) => [lang, sourceOf(lang)]);
  if (sources.every(([, file]) => !file)) continue;
  mkdirSync(to, { recursive: true });
  cpSync(from, to, {
    recursive: true,
    filter: (path) => path === from || (!draft(basename(path)) && !path.endsWith(".md")),
  });
  for (const [lang, file] of sources) {
    if (!file) continue;
    const page = hugoPage(readFileSync(join(from, file), "utf8"), entry.name);
    writeFileSync(join(to, `index.${lang}.md`), page);
  }
}
