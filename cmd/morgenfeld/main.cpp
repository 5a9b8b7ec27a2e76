#include <cstdlib>

#include "internal/platform/http/http.h"
#include "internal/platform/log/log.h"
#include "internal/server/server.h"

namespace mlog = morgenfeld::platform::log;

int main() {
  const morgenfeld::server::Settings settings = morgenfeld::server::FromEnv();
  morgenfeld::platform::http::Server srv = morgenfeld::server::NewServer(settings);
  mlog::Info("Server started", {{"addr", srv.Addr()}});
  // The level is the operator's from here on; the start-up lines above are written at Info.
  mlog::SetLevel(morgenfeld::server::LogLevelOf(settings));
  morgenfeld::platform::errors::Error err = srv.ListenAndServe();
  mlog::Error("Server failed to start", {{"error", err}});
  return EXIT_FAILURE;
}
