/*
 * Renders small hand-written components into a recorder and checks both the bytes that arrive and
 * the calls that carry them. Render runs a component with a context and a writer, and the
 * recorder's trace shows how the buffered output was cut into writes and whether a flush followed.
 * An error converts to true when it is set, so EXPECT_FALSE around Render means success. The
 * recorder can fail a chosen write or the flush, which has to be set before Render is called.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/platform/context/context.h"
#include "internal/platform/html/html.h"
#include "tests/support/recorder.h"

namespace morgenfeld::platform::html {
namespace {

using testing::Recorder;

// A component that writes `text` as markup.
Component Markup(std::string text) {
  // The string is moved into the closure because the component runs after this function has
  // returned.
  return [text = std::move(text)](const RenderContext&, Writer& w) { return w.Raw(text); };
}

// An ampersand that already begins an entity is escaped again, so text must be escaped only once
// on its way out.
TEST(Escape, ReplacesExactlyTheFiveCharacters) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain text, äöü ß €", "plain text, äöü ß €"},
      {"&'<>\"", "&amp;&#39;&lt;&gt;&#34;"},
      {"a<b>&c", "a&lt;b&gt;&amp;c"},
      {"&amp;", "&amp;amp;"},
      {"tab\tnl\n/=`", "tab\tnl\n/=`"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Escape(c.in), c.want) << c.in;
    Recorder out;
    // Writer::Text has to give the same result as the free function, so both are held against one
    // table.
    EXPECT_FALSE(Render([&](const RenderContext&, Writer& w) { return w.Text(c.in); },
                        {context::Context::Background()}, out));
    EXPECT_EQ(out.body(), c.want) << c.in;
  }
}

// A colon counts as the end of a scheme only if no slash comes before it: "a/b:c" is kept, while
// ":nothing" is refused for its empty scheme. Schemes match as a whole and in either case, so
// "HTTPS" passes and "httpx" does not.
TEST(SanitizeURL, RefusesSchemesOutsideTheAllowedSet) {
  struct Case {
    std::string in;
    bool kept;
  } cases[] = {
      {"", true},
      {"/", true},
      {"/de/abc", true},
      {"/javascript:alert(1)", true},
      {"a/b:c", true},
      {"relative", true},
      {"http://example.org", true},
      {"HTTPS://example.org", true},
      {"mailto:a@b.c", true},
      {"Tel:+49", true},
      {"ftp://x", true},
      {"ftps://x", true},
      {"javascript:alert(1)", false},
      {"JavaScript:alert(1)", false},
      {"data:text/html,<b>", false},
      {"vbscript:x", false},
      {"httpx://x", false},
      {"about:blank", false},
      {":nothing", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SanitizeURL(c.in), c.kept ? std::string_view(c.in) : InvalidURL) << c.in;
  }
  EXPECT_TRUE(InvalidURL.starts_with("about:invalid"));
}

TEST(Writer, URLIsSanitisedThenEscaped) {
  Recorder out;
  EXPECT_FALSE(Render(
      [](const RenderContext&, Writer& w) {
        w.URL("/a?b=1&c=\"x\"");
        w.Raw(" ");
        return w.URL("javascript:alert('x')");
      },
      {context::Context::Background()}, out));
  // The refused URL is replaced before escaping, and the replacement holds nothing that escaping
  // would change.
  EXPECT_EQ(out.body(), "/a?b=1&amp;c=&#34;x&#34; " + std::string(InvalidURL));
}

TEST(RenderChild, HandsTheChildOverOnceAndClearsIt) {
  // A component that wraps whatever child it was given in brackets.
  const Component wrapper = [](const RenderContext& rc, Writer& w) {
    w.Raw("[");
    if (auto err = RenderChild(rc, w)) return err;
    return w.Raw("]");
  };
  // The child is itself a wrapper: if it saw the hand-over again it would recurse.
  const Component child = wrapper;
  // Passes its render context on without rendering the child itself, so the child is still there
  // for the wrapper to take.
  const Component outer = [&](const RenderContext& rc, Writer& w) {
    w.Raw("<");
    if (auto err = wrapper(rc, w)) return err;
    return w.Raw(">");
  };

  // With a child, the wrapper writes "[", the child finds no child of its own and writes "[]", and
  // the wrapper closes with "]", which gives "[[]]".
  struct Case {
    const char* name;
    const Component* component;
    const Component* child;
    std::string want;
  } cases[] = {
      {"no child", &wrapper, nullptr, "[]"},
      {"child", &wrapper, &child, "[[]]"},
      {"child passed down to a nested component", &outer, &child, "<[[]]>"},
  };
  context::Context ctx = context::Context::Background();
  for (const Case& c : cases) {
    Recorder out;
    EXPECT_FALSE(Render(*c.component, RenderContext{ctx, c.child}, out)) << c.name;
    EXPECT_EQ(out.body(), c.want) << c.name;
  }
}

TEST(Writer, PassesOutputOnInFullBufferPieces) {
  // A text of exactly 4096 bytes makes one write and no empty one after it; 10000 bytes split into
  // 4096 + 4096 + 1808.
  struct Case {
    std::size_t size;
    std::string trace;
  } cases[] = {
      {0, "Flush"},
      {10, "Write(10) Flush"},
      {4096, "Write(4096) Flush"},
      {4097, "Write(4096) Write(1) Flush"},
      {10000, "Write(4096) Write(4096) Write(1808) Flush"},
  };
  for (const Case& c : cases) {
    std::string text;
    for (std::size_t i = 0; i < c.size; ++i) text.push_back(static_cast<char>('a' + i % 26));
    // Written in uneven pieces, so that pieces straddle the buffer's end.
    const Component component = [&](const RenderContext&, Writer& w) {
      // 585 pieces of 7 bytes make 4095, so the next piece puts one byte in the first buffer and
      // six in the second. substr shortens the last piece by itself.
      for (std::size_t at = 0; at < text.size(); at += 7) w.Raw(text.substr(at, 7));
      return w.Err();
    };
    Recorder out;
    EXPECT_FALSE(Render(component, {context::Context::Background()}, out));
    EXPECT_EQ(out.trace(), c.trace) << c.size;
    EXPECT_EQ(out.body(), text) << c.size;
  }
}

TEST(Writer, EscapesTextThatStraddlesTheBufferEnd) {
  std::string text;
  // The 3000 characters fit the buffer, but 429 of them are "<" and grow to four bytes each.
  // Escaped, the text has 4287 bytes, so only escaping pushes it over the end.
  for (int i = 0; i < 3000; ++i) text += i % 7 == 0 ? '<' : 'a';
  Recorder out;
  const Component component = [&](const RenderContext&, Writer& w) {
    w.Raw("x");
    return w.Text(text);
  };
  EXPECT_FALSE(Render(component, {context::Context::Background()}, out));
  const std::string want = "x" + Escape(text);
  EXPECT_EQ(out.body(), want);
  EXPECT_EQ(out.trace(), "Write(4096) Write(" + std::to_string(want.size() - 4096) + ") Flush");
}

TEST(Writer, StopsAtTheFirstFailedWriteAndReportsIt) {
  Recorder out;
  // Writes are counted from 1, and 0 lets all of them succeed.
  out.failWrite = 2;
  int writesAfterFailure = 0;
  const Component component = [&](const RenderContext&, Writer& w) {
    // The second buffer fills at byte 8192, within the ninth piece, so the tenth round is the one
    // that sees the error. The loop goes on regardless, to show that later calls pass nothing to
    // the sink.
    for (int i = 0; i < 10; ++i) {
      if (w.Err()) ++writesAfterFailure;
      w.Raw(std::string(1000, 'x'));
    }
    return w.Err();
  };
  errors::Error err = Render(component, {context::Context::Background()}, out);
  EXPECT_TRUE(errors::Is(err, out.writeErr));
  // The second full buffer failed; nothing was passed on or flushed after it.
  EXPECT_EQ(out.trace(), "Write(4096) Write(4096)");
  EXPECT_EQ(out.body(), std::string(4096, 'x'));
  // Makes sure the component really went on writing after the failure; otherwise the trace above
  // would prove nothing.
  EXPECT_GT(writesAfterFailure, 0);
}

TEST(Render, ReportsTheFlushErrorOnlyWithoutAnEarlierError) {
  const errors::Error componentErr = errors::New("component failed");
  const errors::Error writeErr = errors::New("broken pipe");
  const errors::Error flushErr = errors::New("flush failed");
  struct Case {
    const char* name;
    Component component;
    int failWrite;
    errors::Error want;
    std::string trace;
  } cases[] = {
      {"success", Markup("abc"), 0, flushErr, "Write(3) Flush"},
      {"component error after output",
       [&](const RenderContext&, Writer& w) {
         w.Raw("abc");
         return componentErr;
       },
       0, componentErr, "Write(3) Flush"},
      {"failed write", Markup("abc"), 1, writeErr, "Write(3)"},
  };
  // The flush error is set in every case but wins only in the first. A component error still lets
  // the buffered "abc" out and is followed by a flush, while a failed write ends the output
  // without one.
  for (const Case& c : cases) {
    Recorder out;
    out.failWrite = c.failWrite;
    out.writeErr = writeErr;
    out.flushErr = flushErr;
    errors::Error err = Render(c.component, {context::Context::Background()}, out);
    EXPECT_TRUE(err == c.want) << c.name << ": " << err.Message();
    EXPECT_EQ(out.trace(), c.trace) << c.name;
  }
}

}  // namespace
}  // namespace morgenfeld::platform::html
