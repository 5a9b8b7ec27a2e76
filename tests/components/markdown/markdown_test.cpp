// The renderer against whole Markdown documents: each case's HTML, title and description, with
// page links and store images resolved by the callbacks a test hands over.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/components/markdown/highlight.h"
#include "internal/components/markdown/markdown.h"
#include "internal/platform/html/html.h"
#include "tests/support/html_check.h"
#include "tests/support/regressions.h"

namespace morgenfeld::markdown {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

namespace html = platform::html;

// Pages live under "/de/"; a store image is an <img> whose address carries its store path.
Links testLinks() {
  // Both callbacks return strings that own their text, so nothing points back into the views they
  // were given. A link to the top of the site arrives as an empty uid and becomes plain "/de/", as
  // the last link of LinksToPages expects.
  return {
      [](std::string_view uid) { return "/de/" + std::string(uid); },
      [](std::string_view path, std::string_view alt) {
        // html::Escape writes a quote as &#34;, while the renderer's own attributes write &quot;,
        // so the expected strings below hold both forms. This tag also ends in ">" where the
        // renderer's own images end in " />", which shows in a case whether an image went through
        // the callback or stayed as it was, as in OuterImagesStay.
        return "<img src=\"/img" + html::Escape(path) + "\" alt=\"" + html::Escape(alt) + "\">";
      },
  };
}

// One document with all that is expected of it. Both parameterised tests below read the same
// table, so a new entry is checked against Render and Describe at once.
struct Case {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters, digits and underscores only, as GoogleTest demands of parameter names.
  const char* name;
  // A view and not a C string, because the input may hold a NUL byte: NulBytes passes its length
  // of 4 by hand, where a plain literal would end after the "x".
  std::string_view markdown;
  const char* html;
  // Left out of an entry, this still asserts something: the document must yield no title. The same
  // goes for the description, so a page whose only paragraph is an image expects an empty one.
  const char* title = "";
  const char* description = "";
};

// GoogleTest finds this overload through the namespace of Case and uses it when it prints a
// parameter. Without it a failing case would show up as a dump of the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Holds no state, since each case renders from scratch. It exists to tie the two TEST_P bodies to
// the one instantiation.
class RenderCase : public ::testing::TestWithParam<Case> {};

TEST_P(RenderCase, GivesItsHTMLTitleAndDescription) {
  const Case& c = GetParam();
  // The page's folder decides how relative addresses resolve. An image "foto.jpg" becomes
  // /kueste/foto.jpg and "../andere/bild.png" becomes /andere/bild.png, while "../../etc/passwd"
  // climbs above the root and leaves its alt text only. Links to pages differ: "andere" and
  // "../andere/" both name the page "andere", not one below "kueste".
  const Rendered got = Render(c.markdown, "/kueste", testLinks());
  EXPECT_EQ(got.html, c.html);
  EXPECT_EQ(got.title, c.title);
  EXPECT_EQ(got.description, c.description);
  // Fault returns an empty string when it finds nothing. As the output was just compared with the
  // expected HTML, this also tests the table itself: an expectation copied from faulty output
  // would fail here.
  EXPECT_EQ(check::Fault(got.html), "");
}

// Heading ids show how entries are traced. In HeadingIdsAreUniqueAndApartFromFootnotes "## Fn 1"
// would give fn-1, the id of a footnote, so it gets the prefix h-. The first "## Fn" becomes h-fn;
// the second would be h-fn-1, which is taken by then, and so ends as h-fn-2. A heading without
// text falls back to "abschnitt". Literals such as "a\xff" and "b" are split because a hex escape
// takes in every hex digit that follows, and "b" is one.
const Case kCases[] = {
    {"Headings", "# Die Küste\n\nDas Meer.\n\n## Wellen\n\n### Sand\n\nSetext\n------\n",
     "<p>Das Meer.</p>\n<h2 id=\"wellen\">Wellen <a class=\"anchor\" href=\"#wellen\">#</a></h2>\n"
     "<h3 id=\"sand\">Sand <a class=\"anchor\" href=\"#sand\">#</a></h3>\n"
     "<h2 id=\"setext\">Setext <a class=\"anchor\" href=\"#setext\">#</a></h2>\n",
     "Die Küste", "Das Meer."},
    {"LaterLevelOneHeadingsStayInTheBody", "# Eins\n\nText\n\n# Zwei\n",
     "<p>Text</p>\n<h1 id=\"zwei\">Zwei <a class=\"anchor\" href=\"#zwei\">#</a></h1>\n", "Eins",
     "Text"},
    {"SetextTitle", "Titel\n=====\n\nText\n", "<p>Text</p>\n", "Titel", "Text"},
    {"TitleAfterTheFirstParagraph", "Vorweg.\n\n# Später\n", "<p>Vorweg.</p>\n", "Später",
     "Vorweg."},
    {"TitleIsPlainText", "# A &amp; *B* `c<d` <i>e</i>\n", "", "A & B c<d e"},
    {"EmptyHeadingIsNoTitle", "#\n\n# Echt\n",
     "<h1 id=\"abschnitt\"> <a class=\"anchor\" href=\"#abschnitt\">#</a></h1>\n", "Echt"},
    {"NestedLevelOneHeadingIsNoTitle", "> # Zitat\n",
     "<blockquote>\n<h1 id=\"zitat\">Zitat <a class=\"anchor\" href=\"#zitat\">#</a></h1>\n"
     "</blockquote>\n"},
    {"InlineCode", "Vergleich `a < b && c`.\n",
     "<p>Vergleich <code>a &lt; b &amp;&amp; c</code>.</p>\n", "", "Vergleich a < b && c."},
    {"FencedCode", "```cpp\nif (a<b) { return \"<script>\"; }\n```\n",
     "<pre tabindex=\"0\"><code class=\"language-cpp\"><span class=\"hl-keyword\">if</span> "
     "(a&lt;b) { "
     "<span class=\"hl-keyword\">return</span> <span class=\"hl-string\">&#34;&lt;script&gt;&#34;"
     "</span>; }\n</code></pre>\n"},
    {"FenceInfoIsEscaped", "```\"><script>\nx\n```\n",
     "<pre tabindex=\"0\"><code class=\"language-&quot;&gt;&lt;script&gt;\">x\n</code></pre>\n"},
    {"Table", "| a | b |\n|---|:-:|\n| 1 | `2` |\n",
     "<table>\n<thead>\n<tr>\n<th>a</th>\n<th "
     "class=\"align-center\">b</th>\n</tr>\n</thead>\n<tbody>\n"
     "<tr>\n<td>1</td>\n<td "
     "class=\"align-center\"><code>2</code></td>\n</tr>\n</tbody>\n</table>\n"},
    {"TableAlignmentIsAClass", "| l | c | r | n |\n|:--|:-:|--:|---|\n| 1 | 2 | 3 | 4 |\n",
     "<table>\n<thead>\n<tr>\n<th class=\"align-left\">l</th>\n<th class=\"align-center\">c</th>\n"
     "<th class=\"align-right\">r</th>\n<th>n</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n"
     "<td class=\"align-left\">1</td>\n<td class=\"align-center\">2</td>\n"
     "<td class=\"align-right\">3</td>\n<td>4</td>\n</tr>\n</tbody>\n</table>\n"},
    {"CellTextThatLooksLikeAlignmentStaysText",
     "| a |\n|:-:|\n| <td align=\"x\"> `<th align=\"y\">` |\n",
     "<table>\n<thead>\n<tr>\n<th class=\"align-center\">a</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n"
     "<td class=\"align-center\"> <code>&lt;th align=&quot;y&quot;&gt;</code></td>\n</tr>\n"
     "</tbody>\n</table>\n"},
    {"LooseTaskListLabelsTheFirstParagraph",
     "- [ ] Erstens [mit Link](andere)\n\n  mehr Text\n- [x] Zweitens\n",
     "<ul>\n<li>\n<p><label><input type=\"checkbox\" disabled=\"\" /> Erstens "
     "<a href=\"/de/andere\">mit Link</a></label></p>\n<p>mehr Text</p>\n</li>\n<li>\n"
     "<p><label><input type=\"checkbox\" checked=\"\" disabled=\"\" /> Zweitens</label></p>\n"
     "</li>\n</ul>\n",
     "", "Erstens mit Link"},
    {"Footnotes", "Erst[^1], dann[^b].\n\n[^1]: Eins.\n[^b]: Zwei mit [Link](andere).\n",
     "<p>Erst<sup class=\"footnote-ref\"><a href=\"#fn-1\" id=\"fnref-1\" data-footnote-ref>1</a>"
     "</sup>, dann<sup class=\"footnote-ref\"><a href=\"#fn-b\" id=\"fnref-b\" data-footnote-ref>2"
     "</a></sup>.</p>\n<section class=\"footnotes\" data-footnotes>\n<ol>\n<li id=\"fn-1\">\n"
     "<p>Eins. <a href=\"#fnref-1\" class=\"footnote-backref\" data-footnote-backref "
     "aria-label=\"Back to content\">↩</a></p>\n</li>\n<li id=\"fn-b\">\n<p>Zwei mit "
     "<a href=\"/de/andere\">Link</a>. <a href=\"#fnref-b\" class=\"footnote-backref\" "
     "data-footnote-backref aria-label=\"Back to content\">↩</a></p>\n</li>\n</ol>\n</section>\n",
     "", "Erst, dann."},
    {"FootnoteLabelsAreEscaped", "x[^\"><script>]\n\n[^\"><script>]: n <script>alert(1)</script>\n",
     "<p>x<sup class=\"footnote-ref\"><a href=\"#fn-%22%3E%3Cscript%3E\" "
     "id=\"fnref-%22%3E%3Cscript%3E\" data-footnote-ref>1</a></sup></p>\n"
     "<section class=\"footnotes\" data-footnotes>\n<ol>\n<li id=\"fn-%22%3E%3Cscript%3E\">\n"
     "<p>n alert(1) <a href=\"#fnref-%22%3E%3Cscript%3E\" class=\"footnote-backref\" "
     "data-footnote-backref aria-label=\"Back to content\">↩</a></p>\n</li>\n</ol>\n</section>\n",
     "", "x"},
    {"HeadingIdsAreUniqueAndApartFromFootnotes",
     "## Über uns!\n\n## Über uns\n\n### C++ & Rust\n\n## Fn 1\n\n##\n\n## Fn\n\n## Fn\n\n"
     "Text[^1]\n\n[^1]: n\n",
     "<h2 id=\"über-uns\">Über uns! <a class=\"anchor\" href=\"#über-uns\">#</a></h2>\n"
     "<h2 id=\"über-uns-1\">Über uns <a class=\"anchor\" href=\"#über-uns-1\">#</a></h2>\n"
     "<h3 id=\"c-rust\">C++ &amp; Rust <a class=\"anchor\" href=\"#c-rust\">#</a></h3>\n"
     "<h2 id=\"h-fn-1\">Fn 1 <a class=\"anchor\" href=\"#h-fn-1\">#</a></h2>\n"
     "<h2 id=\"abschnitt\"> <a class=\"anchor\" href=\"#abschnitt\">#</a></h2>\n"
     "<h2 id=\"h-fn\">Fn <a class=\"anchor\" href=\"#h-fn\">#</a></h2>\n"
     "<h2 id=\"h-fn-2\">Fn <a class=\"anchor\" href=\"#h-fn-2\">#</a></h2>\n"
     "<p>Text<sup class=\"footnote-ref\"><a href=\"#fn-1\" id=\"fnref-1\" data-footnote-ref>1</a>"
     "</sup></p>\n<section class=\"footnotes\" data-footnotes>\n<ol>\n<li id=\"fn-1\">\n<p>n "
     "<a href=\"#fnref-1\" class=\"footnote-backref\" data-footnote-backref "
     "aria-label=\"Back to content\">↩</a></p>\n</li>\n</ol>\n</section>\n",
     "", "Text"},
    {"HeadingMarkupKeepsItsInlines", "## A *b* <i>c</i> [d](andere) `<e>`\n",
     "<h2 id=\"a-b-c-d-e\">A <em>b</em> c <a href=\"/de/andere\">d</a> <code>&lt;e&gt;</code> "
     "<a class=\"anchor\" href=\"#a-b-c-d-e\">#</a></h2>\n"},
    {"HighlightedPython", "```python\nif x > 1: print(\"<b>\") # 2\n```\n",
     "<pre tabindex=\"0\"><code class=\"language-python\"><span class=\"hl-keyword\">if</span> x "
     "&gt; "
     "<span class=\"hl-number\">1</span>: print(<span class=\"hl-string\">&#34;&lt;b&gt;&#34;"
     "</span>) <span class=\"hl-comment\"># 2</span>\n</code></pre>\n"},
    {"HighlightedCppWhateverTheCase", "```C++ {.numbered}\nint a = 3; // </code><script>\n```\n",
     "<pre tabindex=\"0\"><code class=\"language-C++\"><span class=\"hl-keyword\">int</span> a = "
     "<span class=\"hl-number\">3</span>; <span class=\"hl-comment\">// &lt;/code&gt;&lt;script"
     "&gt;</span>\n</code></pre>\n"},
    {"UnknownLanguageIsPlain", "```klingon\nqaStaH <nuq>\n```\n",
     "<pre tabindex=\"0\"><code class=\"language-klingon\">qaStaH &lt;nuq&gt;\n</code></pre>\n"},
    {"Strikethrough", "~~alt~~ neu\n", "<p><del>alt</del> neu</p>\n", "", "alt neu"},
    {"TaskList", "- [ ] offen\n- [x] fertig\n",
     "<ul>\n<li><label><input type=\"checkbox\" disabled=\"\" /> offen</label></li>\n"
     "<li><label><input type=\"checkbox\" checked=\"\" disabled=\"\" /> fertig</label></li>\n"
     "</ul>\n",
     "", "offen"},
    {"Autolinks", "www.example.org, https://example.org/a?b=1&c=2, <ftp://h/x>, a@b.de\n",
     "<p><a href=\"http://www.example.org\">www.example.org</a>, "
     "<a href=\"https://example.org/a?b=1&amp;c=2\">https://example.org/a?b=1&amp;c=2</a>, "
     "<a href=\"ftp://h/x\">ftp://h/x</a>, <a href=\"mailto:a@b.de\">a@b.de</a></p>\n",
     "", "www.example.org, https://example.org/a?b=1&c=2, ftp://h/x, a@b.de"},
    {"ScriptBlockIsDropped", "<script>alert(1)</script>\n\nDanach.\n", "<p>Danach.</p>\n", "",
     "Danach."},
    {"HTMLBlockIsDroppedWhole", "<div onclick=\"x()\">\nim Block\n</div>\n\nDanach.\n",
     "<p>Danach.</p>\n", "", "Danach."},
    {"ImageTagBlockIsDropped", "<img src=x onerror=alert(1)>\n", ""},
    {"InlineTagsAreDroppedTheirTextStays",
     "A <img src=x onerror=alert(1)> B <b>fett</b> <script>alert(2)</script> <!-- notiz -->\n",
     "<p>A  B fett alert(2) </p>\n", "", "A B fett alert(2)"},
    {"LinkTitleIsEscaped", "[x](https://a.b \"q\\\"onclick=alert(1)\")\n",
     "<p><a href=\"https://a.b\" title=\"q&quot;onclick=alert(1)\">x</a></p>\n", "", "x"},
    {"RefusedSchemesAreInert",
     "[a](javascript:alert(1)) [b](JaVaScRiPt:alert(1)) [c](&#106;avascript:x) "
     "[d](< javascript:x>) [e](vbscript:x) [f](data:text/html,x) <jAvAsCrIpT:alert(1)>\n",
     "<p><a href=\"about:invalid#FailedSanitizationURL\">a</a> "
     "<a href=\"about:invalid#FailedSanitizationURL\">b</a> "
     "<a href=\"about:invalid#FailedSanitizationURL\">c</a> "
     "<a href=\"about:invalid#FailedSanitizationURL\">d</a> "
     "<a href=\"about:invalid#FailedSanitizationURL\">e</a> "
     "<a href=\"about:invalid#FailedSanitizationURL\">f</a> "
     "<a href=\"about:invalid#FailedSanitizationURL\">jAvAsCrIpT:alert(1)</a></p>\n",
     "", "a b c d e f jAvAsCrIpT:alert(1)"},
    {"AllowedSchemesStay",
     "[m](mailto:a@b.de) [t](tel:+4930123) [s](ftps://h/x) [h](HTTPS://X.ORG)\n",
     "<p><a href=\"mailto:a@b.de\">m</a> <a href=\"tel:+4930123\">t</a> "
     "<a href=\"ftps://h/x\">s</a> <a href=\"HTTPS://X.ORG\">h</a></p>\n",
     "", "m t s h"},
    {"DataAndScriptImagesShowTheirAltText",
     "![Punkt](data:image/png;base64,iVBORw0KGgo=) ![Skript](javascript:alert(1))\n",
     "<p>Punkt Skript</p>\n", "", "Punkt Skript"},
    {"ImagesOfTheFolder",
     "![Foto](foto.jpg) ![Zwei](./foto.jpg \"Titel\") ![Leer](neu%20bild.png)\n",
     "<p><img src=\"/img/kueste/foto.jpg\" alt=\"Foto\"> <img src=\"/img/kueste/foto.jpg\" "
     "alt=\"Zwei\"> <img src=\"/img/kueste/neu bild.png\" alt=\"Leer\"></p>\n"},
    {"ImagesOfOtherFolders", "![a](../andere/bild.png) ![b](/andere/bild.png) ![c](sub/../x.gif)\n",
     "<p><img src=\"/img/andere/bild.png\" alt=\"a\"> <img src=\"/img/andere/bild.png\" alt=\"b\"> "
     "<img src=\"/img/kueste/x.gif\" alt=\"c\"></p>\n"},
    {"ImageAboveTheRootShowsItsAltText", "![Passwort](../../etc/passwd) ![](../../x.png)\n",
     "<p>Passwort </p>\n", "", "Passwort"},
    {"ImageAltIsPlainText", "![ein *schönes* `Bild` \"x\"](foto.jpg)\n",
     "<p><img src=\"/img/kueste/foto.jpg\" alt=\"ein schönes Bild &#34;x&#34;\"></p>\n"},
    {"ImageInATableCell", "| a |\n|---|\n| ![Bild](foto.jpg) [x](../../a) |\n",
     "<table>\n<thead>\n<tr>\n<th>a</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n"
     "<td><img src=\"/img/kueste/foto.jpg\" alt=\"Bild\"> x</td>\n</tr>\n</tbody>\n</table>\n"},
    {"OuterImagesStay", "![Fern](https://example.org/a.png)\n",
     "<p><img src=\"https://example.org/a.png\" alt=\"Fern\" /></p>\n"},
    {"LinksToPages",
     "[a](../andere/) [b](andere) [c](./andere) [d](/andere) [e](andere/#teil) [f](.) [g](../)\n",
     "<p><a href=\"/de/andere\">a</a> <a href=\"/de/andere\">b</a> <a href=\"/de/andere\">c</a> "
     "<a href=\"/de/andere\">d</a> <a href=\"/de/andere#teil\">e</a> <a href=\"/de/kueste\">f</a> "
     "<a href=\"/de/\">g</a></p>\n",
     "", "a b c d e f g"},
    {"LinksNobodyServesKeepTheirText",
     "[a](../../etc/passwd) [b](doc.pdf) [c](andere/unter) [d](../doc.pdf) [e](a%2Fb)\n",
     "<p>a b c d e</p>\n", "", "a b c d e"},
    {"DraftsAreNotGivenAway", "[Bald](../_entwurf/) ![Vorschau](../_entwurf/bild.jpg)\n",
     "<p>Bald Vorschau</p>\n", "", "Bald Vorschau"},
    {"PrivateImagesAtAnyDepthAreNotShown",
     "![a](_privat/foto.jpg) ![b](bilder/.alt/foto.jpg) ![c](_foto.jpg) ![d](bilder/foto.jpg)\n",
     "<p>a b c <img src=\"/img/kueste/bilder/foto.jpg\" alt=\"d\"></p>\n", "", "a b c"},
    {"AnchorsSiteAddressesAndOtherHostsStay",
     "[a](#abschnitt) [b](/feed.xml) [c](/en/andere) [d](https://example.org/x) "
     "[e](//cdn.example/x)\n",
     "<p><a href=\"#abschnitt\">a</a> <a href=\"/feed.xml\">b</a> <a href=\"/en/andere\">c</a> "
     "<a href=\"https://example.org/x\">d</a> <a href=\"//cdn.example/x\">e</a></p>\n",
     "", "a b c d e"},
    {"LinkedImage", "[![Bild](foto.jpg)](andere)\n",
     "<p><a href=\"/de/andere\"><img src=\"/img/kueste/foto.jpg\" alt=\"Bild\"></a></p>\n"},
    {"PageWithoutTitle", "Nur ein Absatz\nüber   zwei Zeilen.\n",
     "<p>Nur ein Absatz\nüber   zwei Zeilen.</p>\n", "", "Nur ein Absatz über zwei Zeilen."},
    {"TitleOnly", "# Nur der Titel\n", "", "Nur der Titel"},
    {"Empty", "", ""},
    {"BlankLines", "\n \n\t\n", ""},
    {"DescriptionSkipsImageOnlyParagraphs", "# T\n\n![Deckbild](foto.jpg)\n\nErster Text.\n",
     "<p><img src=\"/img/kueste/foto.jpg\" alt=\"Deckbild\"></p>\n<p>Erster Text.</p>\n", "T",
     "Erster Text."},
    {"InvalidUTF8BecomesReplacementCharacters",
     "# a\xff"
     "b\n\nc\xc3\n",
     "<p>c\xef\xbf\xbd</p>\n",
     "a\xef\xbf\xbd"
     "b",
     "c\xef\xbf\xbd"},
    {"NulBytes", std::string_view("x\0y\n", 4), "<p>x\xef\xbf\xbdy</p>\n", "", "x\xef\xbf\xbdy"},
};

// The feed's title and summary come from Describe, which must agree with the page.
TEST_P(RenderCase, DescribeFindsTheSameTitleAndDescription) {
  const Case& c = GetParam();
  // Describe gets no Links, so the folder alone must tell it which images count as text.
  // "![Passwort](../../etc/passwd)" is not shown and adds its alt text to the description, while
  // "![Foto](foto.jpg)" is shown and adds nothing. If the two functions judged an address
  // differently, the summary would part from the page here.
  const Summary got = Describe(c.markdown, "/kueste");
  EXPECT_EQ(got.title, c.title);
  EXPECT_EQ(got.description, c.description);
}

// The generator names each instance after its case instead of its index, so a failure or a filter
// reads Markdown/RenderCase.GivesItsHTMLTitleAndDescription/Footnotes and stays valid when entries
// are added or moved.
INSTANTIATE_TEST_SUITE_P(Markdown, RenderCase, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The word has an umlaut on purpose: "ö" takes two bytes in UTF-8, so 22 words are 153 characters
// but 175 bytes. A limit counted in bytes would cut earlier and fail the comparison.
TEST(Render, LongFirstParagraphIsCutAtAWord) {
  std::string words;
  for (int i = 0; i < 40; ++i) words += "Wörter ";  // 7 characters each with the space
  const Rendered got = Render(words, "/kueste", testLinks());
  // 22 whole words are 153 characters; one more would pass 159 before the "…".
  std::string want;
  // The space goes before each word but the first, so the expected text ends in a letter and the
  // "…" follows it directly.
  for (int i = 0; i < 22; ++i) want += i == 0 ? "Wörter" : " Wörter";
  EXPECT_EQ(got.description, want + "…");
}

TEST(Render, CallbacksGetDecodedNamesAndStorePaths) {
  std::vector<std::string> pages;
  std::vector<std::pair<std::string, std::string>> images;
  // The lambdas hold references to the two vectors, which therefore have to outlive the Render
  // call. They copy what they are given, since a string_view does not keep its text alive until
  // the checks at the end.
  const Links links{
      [&](std::string_view uid) {
        pages.emplace_back(uid);
        return std::string("/en/x");
      },
      [&](std::string_view path, std::string_view alt) {
        images.emplace_back(path, alt);
        return std::string("<img>");
      },
  };
  // The result is dropped because only the callbacks' arguments matter. Names must arrive
  // percent-decoded: "Gr%C3%BC%C3%9Fe.jpg" as "Grüße.jpg", below the page's folder. The two spaces
  // in the alt text must have shrunk to one.
  Render("[a](%C3%BCber) ![Ein  Bild](Gr%C3%BC%C3%9Fe.jpg) [b](../andere/)", "/kueste", links);
  // ElementsAre checks order and number too: one call for each link, in the order of the document,
  // and none for the image.
  EXPECT_THAT(pages, ElementsAre("über", "andere"));
  EXPECT_THAT(images, ElementsAre(Pair("/kueste/Grüße.jpg", "Ein Bild")));
}

// What the page callback returns is an address, not finished markup. The quote and the angle
// brackets are percent-encoded and the ampersand becomes &amp;, so the address cannot end the href
// attribute early.
TEST(Render, PageAddressIsEscapedInTheLink) {
  const Links links{
      [](std::string_view) { return std::string("/de/a\"b<c>&d"); },
      [](std::string_view, std::string_view) { return std::string(); },
  };
  EXPECT_EQ(Render("[x](andere)", "/kueste", links).html,
            "<p><a href=\"/de/a%22b%3Cc%3E&amp;d\">x</a></p>\n");
}

TEST(Render, FolderWithoutLeadingSlash) {
  // "kueste" and "/kueste" must give the same store path, with exactly one slash in front, so that
  // callers may pass either form.
  EXPECT_EQ(Render("![a](foto.jpg)", "kueste", testLinks()).html,
            "<p><img src=\"/img/kueste/foto.jpg\" alt=\"a\"></p>\n");
}

TEST(Render, TableOfContentsOnlyWhenAsked) {
  // Each heading tests one rule of the list. "Titel" is taken as the title and is not listed.
  // "Vorweg", a level three heading before any level two, stands at the outer level. "Tief" is too
  // deep, and "Zitat" sits inside a quotation; both are missing from the list.
  const std::string doc =
      "# Titel\n\n### Vorweg\n\n## Eins\n\n### Eins A\n\n### Eins B\n\n#### Tief\n\n## Zwei\n\n"
      "### Zwei & `<A>`\n\n> ## Zitat\n";
  const std::string toc =
      "<nav class=\"toc\">\n<ul>\n<li><a href=\"#vorweg\">Vorweg</a></li>\n"
      "<li><a href=\"#eins\">Eins</a>\n<ul>\n<li><a href=\"#eins-a\">Eins A</a></li>\n"
      "<li><a href=\"#eins-b\">Eins B</a></li>\n</ul>\n</li>\n"
      "<li><a href=\"#zwei\">Zwei</a>\n<ul>\n<li><a href=\"#zwei-a\">Zwei &amp; "
      "&lt;A&gt;</a></li>\n"
      "</ul>\n</li>\n</ul>\n</nav>\n";
  const Rendered without = Render(doc, "/kueste", testLinks());
  const Rendered with = Render(doc, "/kueste", testLinks(), {.toc = true});
  EXPECT_EQ(without.html.find("<nav"), std::string::npos);
  // The list is put in front and the body stays the same to the byte, so asking for it must not
  // change heading ids or anything else further down.
  EXPECT_EQ(with.html, toc + without.html);
  EXPECT_EQ(with.title, "Titel");
  EXPECT_EQ(check::Fault(with.html), "");
  // A named table of contents stands apart from the header's nav for assistive technology.
  const Rendered named =
      Render(doc, "/kueste", testLinks(), {.toc = true, .tocLabel = "Inhalt & <Mehr>"});
  // The opening tag is exactly 56 characters long with its label escaped: 29 up to the label's
  // first letter, 25 for the escaped label and 2 for the closing quote and bracket. A longer label
  // in this test needs a new number here.
  EXPECT_EQ(named.html.substr(0, 56),
            "<nav class=\"toc\" aria-label=\"Inhalt &amp; &lt;Mehr&gt;\">");
  // A page whose only heading is too deep for the list gets no nav at all, not an empty one.
  EXPECT_EQ(
      Render("Nur Text.\n\n#### Tief\n", "/kueste", testLinks(), {.toc = true}).html,
      "<p>Nur Text.</p>\n<h4 id=\"tief\">Tief <a class=\"anchor\" href=\"#tief\">#</a></h4>\n");
}

// keepTitle changes the body only. The title is reported either way, so a caller that keeps the
// heading can still use it elsewhere.
TEST(Render, TitleLineStaysInTheBodyWhenAsked) {
  const std::string doc = "# Küste\n\nAm Meer.\n";
  const Rendered taken = Render(doc, "/kueste", testLinks());
  const Rendered kept = Render(doc, "/kueste", testLinks(), {.keepTitle = true});
  EXPECT_EQ(taken.title, "Küste");
  EXPECT_EQ(kept.title, "Küste");
  EXPECT_EQ(taken.html.find("<h1"), std::string::npos) << taken.html;
  // The kept heading has its id like other headings, so links to it work. The search stops before
  // the anchor that may follow the text.
  EXPECT_NE(kept.html.find("<h1 id=\"küste\">Küste"), std::string::npos) << kept.html;
  EXPECT_NE(kept.html.find("Am Meer."), std::string::npos) << kept.html;
}

TEST(Render, FootnotesNamedInThePageLanguage) {
  // One note is referred to twice, so it carries two links back, and both have to be renamed. Its
  // text repeats the default label word for word, which would expose a replacement that looked for
  // the words alone and not for the attribute.
  const std::string doc = "Eins[^1] zwei[^1].\n\n[^1]: Back to content \"<q>\"\n";
  const Rendered plain = Render(doc, "/kueste", testLinks());
  // Designated initialisers must follow the order in which the options are declared, so footnotes
  // comes before footnoteBack.
  const Rendered named =
      Render(doc, "/kueste", testLinks(), {.footnotes = "Fußnoten", .footnoteBack = "Zurück \"<"});
  EXPECT_NE(plain.html.find("<section class=\"footnotes\" data-footnotes>"), std::string::npos);
  EXPECT_NE(named.html.find("<section class=\"footnotes\" data-footnotes aria-label=\"Fußnoten\">"),
            std::string::npos);
  // Not one link may keep the default label; a rename of just the first would be caught here and
  // by the count below.
  EXPECT_EQ(named.html.find("aria-label=\"Back to content\""), std::string::npos);
  std::size_t back = 0;
  // Starting again one character after each hit finds every occurrence and ends, because the
  // position grows each time. The quote in the label is looked for as &#34;, the form an escaped
  // option takes, unlike the &quot; in the note's text.
  for (std::size_t at = named.html.find("aria-label=\"Zurück &#34;&lt;\""); at != std::string::npos;
       at = named.html.find("aria-label=\"Zurück &#34;&lt;\"", at + 1)) {
    ++back;
  }
  EXPECT_EQ(back, 2u);
  EXPECT_NE(named.html.find("Back to content &quot;"), std::string::npos);  // the note's own text
  EXPECT_EQ(check::Fault(named.html), "");
}

// Long code and long lines stay plain: the highlighter's time grows with a line's square.
TEST(Render, HighlightingIsBounded) {
  const std::string line = "x = 1\n";
  // One byte over the limit for a line. Taking off its first character later gives a line of
  // exactly the limit, so both sides of the boundary are tested.
  std::string longLine(kMaxHighlightLineBytes + 1, 'a');
  // Grows to the largest multiple of the six-byte line that still fits in kMaxHighlightBytes, so
  // one more line is sure to exceed it whatever the constant is.
  std::string wide;
  while (wide.size() + line.size() <= kMaxHighlightBytes) wide += line;
  EXPECT_TRUE(Highlight(wide, "python").has_value());
  EXPECT_FALSE(Highlight(wide + line, "python").has_value());
  // A single line that is too long refuses the whole block, even though the line before it is
  // short.
  EXPECT_FALSE(Highlight("x = 1\n" + longLine + "\n", "python").has_value());
  // The limit is inclusive and does not count the line break: the text without it is exactly
  // kMaxHighlightLineBytes long.
  EXPECT_TRUE(Highlight(longLine.substr(1) + "\n", "python").has_value());
  // The language comes from the page's text, so a name shaped like a path must give no value, just
  // like an unknown language.
  EXPECT_FALSE(Highlight("x = 1\n", "../../etc/passwd").has_value());
  // A page's blocks are highlighted up to kMaxHighlightPageBytes of code, the rest are plain.
  std::string page;
  // The division rounds down to the number of blocks that fit in the page's budget. Two more make
  // sure that some blocks are left over and have to stay plain.
  const std::size_t blocks = kMaxHighlightPageBytes / wide.size() + 2;
  for (std::size_t i = 0; i < blocks; ++i) page += "```python\n" + wide + "```\n\n";
  const std::string html = Render(page, "/kueste", testLinks()).html;
  std::size_t marked = 0;
  for (std::size_t at = html.find("<pre tabindex=\"0\"><code"); at != std::string::npos;
       at = html.find("<pre tabindex=\"0\"><code", at + 1)) {
    // A highlighted block opens with 48 characters of tags, then "x = " and the span around the
    // number, so its first span begins well inside a window of 120. A plain block has no span
    // there.
    marked += html.substr(at, 120).find("<span") != std::string::npos ? 1 : 0;
  }
  // A block that no longer fits as a whole stays plain as a whole, so the number of marked blocks
  // is the rounded quotient and never one more.
  EXPECT_EQ(marked, kMaxHighlightPageBytes / wide.size());
}

// Each extension's syntax, strikethrough in particular: its marker character lives in a table
// that the library shares between parsers.
TEST(Render, ManyThreadsAtOnceGiveTheSameResult) {
  const std::string doc =
      "# T\n\n~~a~~ | a | b |\n|---|---|\n| ~~x~~ | www.example.org |\n\n- [x] ![b](foto.jpg)\n"
      "\n## Teil[^1]\n\n```python\nif x: pass\n```\n\n[^1]: n\n";
  // Rendered alone, before any thread starts, as the result to compare with. The threads only read
  // it and the document, so neither needs a lock.
  const Rendered want = Render(doc, "/kueste", testLinks());
  std::vector<std::thread> threads;
  // Each thread writes its own element. The element type matters: a vector of bool packs several
  // into one byte, and writing neighbours from different threads would be a data race.
  std::vector<int> same(8, 0);
  for (int t = 0; t < 8; ++t) {
    // The index is captured by value because the loop changes it while threads are starting; the
    // rest is shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        same[t] += Render(doc, "/kueste", testLinks()).html == want.html ? 1 : 0;
      }
    });
  }
  // Joining comes before the counts are read, and before the vectors and strings used by the
  // threads go out of scope. A std::thread still joinable when destroyed ends the program.
  for (std::thread& t : threads) t.join();
  EXPECT_THAT(same, ::testing::Each(300));
}

// Short pages parse in little more time than the library takes to mark and clear its table of
// extension characters, so parses of them overlap most: none may lose a strikethrough or an
// autolink to another one.
TEST(Render, ShortPagesAtOnceKeepStrikethroughAndAutolinks) {
  // Strikethrough is tried with two tildes, with one, and within a table cell, each next to an
  // address that has to become a link.
  const std::vector<std::string> docs = {"~~x~~ www.example.com\n", "a ~b~ https://example.org\n",
                                         "| ~~t~~ |\n|---|\n| www.example.net |\n"};
  std::vector<std::string> want;
  for (const std::string& doc : docs) want.push_back(Render(doc, "/", testLinks()).html);
  // The results to compare with are checked first. If the single-threaded run had already lost a
  // strikethrough or a link, the threads would agree with it and the test would pass for nothing.
  for (const std::string& html : want) {
    EXPECT_THAT(html, ::testing::HasSubstr("<del>"));
    EXPECT_THAT(html, ::testing::HasSubstr("<a href=\"http"));
  }
  std::vector<std::thread> threads;
  std::vector<int> missed(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < 600; ++i) {
        // Adding the thread's number shifts the start, so neighbouring threads tend to parse
        // different documents at the same time: at i = 0, threads 0, 1 and 2 take documents 0, 1
        // and 2, and thread 3 begins with 0 again. Over 600 rounds each thread renders each
        // document 200 times.
        const std::size_t at = (i + t) % docs.size();
        missed[t] += Render(docs[at], "/", testLinks()).html == want[at] ? 0 : 1;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_THAT(missed, ::testing::Each(0));
}

// Describe reads the beginning of a page only: further when the title or the first paragraph is
// not there yet, never past kSummaryBytes, and never half a paragraph.
TEST(Describe, ReadsOnlyAsFarAsItNeeds) {
  // A fence around one line of 20480 characters, 20490 bytes in all. It gives neither title nor
  // description, so it pushes what follows further into the page.
  const std::string code = "```\n" + std::string(20 * 1024, 'x') + "\n```\n\n";
  std::string words;
  // The words are numbered, so a description cut at the wrong place differs visibly. All 30 make
  // 200 characters, more than a description holds.
  for (int i = 0; i < 30; ++i) words += "Wort" + std::to_string(i) + " ";
  // The title must be found although the description is not: four code blocks put "Zu weit."
  // behind 81960 bytes, and the description stays empty. The 4000 dashes form a rule that makes
  // the next paragraph run from byte 4007 to about 4408. Its expected description comes from
  // Render on that paragraph alone, with empty Links since it has nothing to resolve. The last
  // page is a paragraph of 2 MiB, which is given up and not cut.
  const struct {
    const char* name;
    std::string markdown;
    const char* title;
    std::string description;
  } cases[] = {
      {"after a long code block", "# T\n\n" + code + "Erst hier.\n", "T", "Erst hier."},
      {"beyond what it reads", "# T\n\n" + code + code + code + code + "Zu weit.\n", "T", ""},
      {"the title after the first paragraph", "Vorweg.\n\n" + code + "# Spät\n", "Spät", "Vorweg."},
      {"a paragraph across the first bound",
       "# T\n\n" + std::string(4000, '-') + "\n\n" + words + "\n" + words + "\n", "T",
       Render(words + "\n" + words, "/kueste", {}).description},
      {"a page of one long line", "# T\n\n" + std::string(2 << 20, 'y'), "T", ""},
  };
  for (const auto& c : cases) {
    const Summary got = Describe(c.markdown, "/kueste");
    EXPECT_EQ(got.title, c.title) << c.name;
    EXPECT_EQ(got.description, c.description) << c.name;
  }
}

// The inputs the fuzz target once failed on render to markup without faults.
TEST(Render, FuzzRegressionsStaySafe) {
  // Each input comes with a name, which is printed on failure to tell which one broke. Only the
  // absence of faults is asked for, so these inputs need no expected HTML.
  const auto inputs = fuzz::RegressionInputs("markdown");
  // The folder is found by the header's place: a move of either must not empty the replay.
  ASSERT_FALSE(inputs.empty());
  for (const auto& [name, text] : inputs) {
    EXPECT_EQ(check::Fault(Render(text, "/kueste", testLinks()).html), "") << name;
  }
}

// The check the fuzz target relies on finds what it is there to find.
TEST(HTMLCheck, FindsScriptMarkup) {
  // The harmless entries matter as much as the others: escaped tags and "javascript:" in running
  // text are no fault, otherwise the check would reject ordinary pages. Among the faults are an
  // attribute without quotes, a tag that is never closed, and a scheme hidden by leading spaces,
  // mixed case and character references, which is only seen once those are decoded.
  const struct {
    const char* html;
    bool fault;
  } cases[] = {
      {"<p><a href=\"/de/x\" title=\"t\">x</a> <img src=\"a\" alt=\"b\" /></p>\n", false},
      {"<ul>\n<li><input type=\"checkbox\" checked=\"\" disabled=\"\" /> a</li>\n</ul>", false},
      {"<p>&lt;script&gt; javascript:alert(1)</p>", false},
      {"<script>alert(1)</script>", true},
      {"<p><ScRiPt>", true},
      {"<img src=\"x\" onerror=\"alert(1)\">", true},
      {"<img src=x>", true},
      {"<a href=\"javascript:alert(1)\">", true},
      {"<a href=\"  JaVa&#x09;ScRiPt&colon;alert(1)\">", true},
      {"<img src=\"data:image/svg+xml,x\">", true},
      {"<a style=\"x\">", true},
      {"<p", true},
  };
  // Only whether a fault is reported is compared, not its wording, so the messages may change
  // freely.
  for (const auto& c : cases) EXPECT_EQ(!check::Fault(c.html).empty(), c.fault) << c.html;
}

}  // namespace
}  // namespace morgenfeld::markdown
