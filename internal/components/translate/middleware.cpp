#include "internal/components/translate/translate.h"
