#include "internal/platform/http/http.h"
