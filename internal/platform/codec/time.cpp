#include "internal/platform/codec/time.h"
