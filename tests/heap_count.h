/* Moved to testing/heap_count.h. This file stays only while bench/ still
   includes it from tests/; remove it then. */
#include "../testing/heap_count.h"
