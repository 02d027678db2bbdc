#include <tiffio.h>
#include "core/naming.h"
