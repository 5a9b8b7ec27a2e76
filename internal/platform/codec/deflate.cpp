#include "internal/platform/codec/deflate.h"
