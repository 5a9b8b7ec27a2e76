#include "internal/templer/templer.h"
