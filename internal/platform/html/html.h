// The component runtime the site's views are written on: components write themselves into a
// buffered writer under the request context; a component may be handed one child; texts are
// escaped, link addresses sanitised, raw HTML passed through.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/http/http.h"

namespace morgenfeld::platform::html {

class Writer;
struct RenderContext;

// A piece of HTML that writes itself into `w` under `rc`. Returns the first failure: the error of
// a cancelled context or of a failed write. A shared component may be rendered by many threads at
// once; one rendering runs on one thread.
using Component = std::function<errors::Error(const RenderContext& rc, Writer& w)>;

// What a component renders under: the request context and the child handed over to it.
struct RenderContext {
  const context::Context& ctx;
  // The child handed over, or nullptr when there is none.
  const Component* child = nullptr;

  // This context with `c` handed over as the child; `c` must outlive the result.
  RenderContext WithChild(const Component& c) const { return {ctx, &c}; }
};

// The address that replaces a link address with a refused scheme.
inline constexpr std::string_view InvalidURL = "about:invalid#FailedSanitizationURL";

// `text` with & ' < > " replaced by &amp; &#39; &lt; &gt; &#34;; nothing else changes.
std::string Escape(std::string_view text);

// `address` unchanged, or InvalidURL when it starts with a scheme other than http, https,
// mailto, tel, ftp or ftps (any letter case). A scheme is the text before the first ":" when that
// text holds no "/".
std::string_view SanitizeURL(std::string_view address);

// The 4096-byte buffer over a response that a rendering writes into. It passes its bytes on in
// pieces of exactly kSize whenever it fills. After a failed write every further write does nothing
// and returns that failure, so the rendering stops at the first failed write. Used by one rendering
// on one thread.
class Writer {
 public:
  static constexpr std::size_t kSize = 4096;

  explicit Writer(http::ResponseWriter& out) : out_(out) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Writes markup unchanged (fixed markup, raw HTML). Returns the first failed write, if any.
  const errors::Error& Raw(std::string_view markup);
  // Writes a text escaped as Escape does. Returns the first failed write, if any.
  const errors::Error& Text(std::string_view text);
  // Writes a link address sanitised as SanitizeURL does, then escaped. Returns the first failed
  // write, if any.
  const errors::Error& URL(std::string_view address);
  // The first failed write, or an empty Error.
  const errors::Error& Err() const { return err_; }
  // Ends the rendering: passes the buffered rest on unless a write failed, then flushes the
  // response. Returns the earlier write failure, else the failure of passing on or flushing.
  errors::Error Close();

 private:
  void passOn();

  http::ResponseWriter& out_;
  errors::Error err_;
  std::size_t used_ = 0;
  char buf_[kSize];
};

// Renders `c` under `rc` into the 4096-byte buffer over `out` and closes it, whether the rendering
// succeeded or not. Returns the rendering's error, or else the error of the final flush.
errors::Error Render(const Component& c, const RenderContext& rc, http::ResponseWriter& out);

// Writes the child handed over in `rc` with the hand-over cleared, so that components nested in
// the child do not receive it again. Writes nothing when none was handed over.
errors::Error RenderChild(const RenderContext& rc, Writer& w);

}  // namespace morgenfeld::platform::html
