/*
 * Moves a rendering's bytes through the Writer's fixed buffer to the response, and runs components
 * against it. Once passOn has set err_, Raw and Close return it and send nothing more.
 */
#include "internal/platform/html/html.h"

#include <cstring>

namespace morgenfeld::platform::html {

const errors::Error& Writer::Raw(std::string_view markup) {
  while (!err_ && !markup.empty()) {
    std::size_t n = std::min(markup.size(), kSize - used_);
    std::memcpy(buf_ + used_, markup.data(), n);
    used_ += n;
    markup.remove_prefix(n);
    // Emptying a full buffer at once keeps used_ below kSize between calls, so the next copy has
    // room for at least one byte.
    if (used_ == kSize) passOn();
  }
  return err_;
}

void Writer::passOn() {
  err_ = out_.Write(std::string_view(buf_, used_));
  used_ = 0;
}

errors::Error Writer::Close() {
  if (err_) return err_;
  if (used_ > 0) passOn();
  if (err_) return err_;
  return out_.Flush();
}

errors::Error Render(const Component& c, const RenderContext& rc, http::ResponseWriter& out) {
  Writer w(out);
  errors::Error err = c(rc, w);
  errors::Error closeErr = w.Close();
  return err ? err : closeErr;
}

errors::Error RenderChild(const RenderContext& rc, Writer& w) {
  if (rc.child == nullptr || !*rc.child) return {};
  return (*rc.child)(RenderContext{rc.ctx}, w);
}

}  // namespace morgenfeld::platform::html
