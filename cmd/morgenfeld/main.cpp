#include <cstdlib>

#include "internal/platform/http/http.h"
#include "internal/platform/log/log.h"
#include "internal/server/server.h"

namespace mlog = morgenfeld::platform::log;

int main() {
  morgenfeld::platform::http::Server srv = morgenfeld::server::NewServer();
  mlog::SetLevel(mlog::Level::Debug);
  mlog::Info("Server started", {{"addr", srv.Addr()}});
  morgenfeld::platform::errors::Error err = srv.ListenAndServe();
  mlog::Error("Server failed to start", {{"error", err}});
  return EXIT_FAILURE;
}
