#include "app/platform/memory.h"

#include <vector>

#include <windows.h>

namespace velkor {

// The C runtime allocates from the process's heaps; compacting one joins its free neighbours
// and decommits the large free runs, which is what a burst leaves behind. Each heap's own lock
// is held only while it is compacted.
void releaseFreeMemory() {
  std::vector<HANDLE> heaps(16);
  for (;;) {
    DWORD n = ::GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
    if (n == 0) return;
    if (n <= heaps.size()) {
      heaps.resize(n);
      break;
    }
    heaps.resize(n);
  }
  for (HANDLE heap : heaps) ::HeapCompact(heap, 0);
}

}  // namespace velkor
