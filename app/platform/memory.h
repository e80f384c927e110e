// Returning memory the program no longer uses to the system.
#pragma once

namespace velkor {

// Gives back to the system the freed memory the allocator still holds (the holes that a burst
// of work leaves in its heaps), so that an idle program is not charged for its busiest moment.
// Cheap enough to call every half minute; never blocks on other threads for long.
void releaseFreeMemory();

}  // namespace velkor
