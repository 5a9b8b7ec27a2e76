#include "internal/filesystem/model.h"
