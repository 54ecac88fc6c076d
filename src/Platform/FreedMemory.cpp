/*
 * Wraps glibc's malloc_trim so freed heap pages return to the system.
 */
#include "Platform/FreedMemory.h"

#include <malloc.h>

namespace corvane {

void returnFreedMemory()
{
    ::malloc_trim(0);
}

}  // namespace corvane
