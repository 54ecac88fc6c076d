#pragma once

namespace corvane {

// Hands the heap's free pages back to the system. The C library keeps freed memory in its
// arenas, and the more so after large blocks were freed (its trim threshold grows with them):
// without this, a process that once decoded a large answer would stay at its peak for good.
// Costs a walk over the heap's free lists: call it after large work, not per request.
// Thread-safe.
void returnFreedMemory();

}  // namespace corvane
