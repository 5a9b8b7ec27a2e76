#include "internal/platform/codec/base64.h"
