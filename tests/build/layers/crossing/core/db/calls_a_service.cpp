#include "core/services/scanning.h"
