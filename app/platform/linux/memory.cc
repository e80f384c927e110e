#include "app/platform/memory.h"

#include <malloc.h>

namespace velkor {

// glibc gives a thread arena's free pages back only from its top; malloc_trim also returns the
// whole pages inside the holes of every arena.
void releaseFreeMemory() { ::malloc_trim(0); }

}  // namespace velkor
