// Advice to the kernel for the package library's large buffers.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>

namespace korvella::package {

// Asks for transparent huge pages behind the whole 2 MiB blocks of
// [data, data + size), for memory not yet touched. Faulting in fresh memory a
// 4 KiB page at a time can cost more than the work done in it (on virtual
// machines several times more); a huge page faults in 512 of them at once.
// Only advice: never fails, and changes nothing that the memory holds.
void AdviseHugePages(void* data, size_t size);

// Faults in the whole 2 MiB blocks of [data, data + size), front to back, on
// a thread of its own, so that whoever writes there next finds the memory
// ready: the kernel clears fresh pages on a core that would otherwise wait
// rather than on the writer's. Only advice, as above: what the memory holds
// does not change, and where the kernel cannot do it (before Linux 5.14) or
// no thread can be started, nothing happens. The destructor stops it and
// waits for it: the memory must outlive it.
class FaultInAhead {
 public:
  FaultInAhead(void* data, size_t size);
  ~FaultInAhead();
  FaultInAhead(const FaultInAhead&) = delete;
  FaultInAhead& operator=(const FaultInAhead&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace korvella::package
