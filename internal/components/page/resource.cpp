#include "internal/components/page/page.h"
