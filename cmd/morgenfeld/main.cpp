#include "internal/platform/log/log.h"

int main() {
  morgenfeld::platform::log::Info("Server started");
  return 0;
}
