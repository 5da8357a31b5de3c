// Advice to the kernel for the package library's large buffers.
#pragma once

#include <cstddef>

namespace korvella::package {

// Asks for transparent huge pages behind the whole 2 MiB blocks of
// [data, data + size), for memory not yet touched. Faulting in fresh memory a
// 4 KiB page at a time can cost more than the work done in it (on virtual
// machines several times more); a huge page faults in 512 of them at once.
// Only advice: never fails, and changes nothing that the memory holds.
void AdviseHugePages(void* data, size_t size);

}  // namespace korvella::package
