/*
 * Asks glibc to trim the heap, keeping minimal slack on top.
 */
#include "core/HeapRelease.h"

#include <malloc.h>

namespace vexo {

void releaseFreeHeap() { malloc_trim(0); }

}  // namespace vexo
