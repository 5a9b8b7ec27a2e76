/*
 * Runs the server with its settings; Run's result is the exit status.
 */
#include "internal/server/run.h"
#include "internal/server/settings.h"

int main() { return morgenfeld::server::Run(morgenfeld::server::SettingsFromEnv()); }
