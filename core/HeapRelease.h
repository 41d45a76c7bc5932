#pragma once

namespace vexo {

// Hands the free pages of the heap back to the system. Loading a configuration builds
// and drops large temporary structures (the parsed settings document, names, logs)
// between the long-lived items it creates; the allocator keeps those pages resident
// unless asked, which costs more memory than the items themselves. Called after a
// configuration has been loaded or applied.
void releaseFreeHeap();

}  // namespace vexo
