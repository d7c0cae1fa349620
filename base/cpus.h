// How many CPUs this process may run on: the count in its affinity mask (as
// `taskset` or a container's cpuset sets it), not the number in the machine,
// as Go's GOMAXPROCS counts. Every default of "one thread per core" takes it,
// so that a run pinned to one CPU neither oversubscribes it nor records a
// count of threads it never had.
#ifndef BASE_CPUS_H_
#define BASE_CPUS_H_

namespace base {

// At least 1. Falls back to the machine's count where the mask cannot be read.
int UsableCpus();

}  // namespace base

#endif  // BASE_CPUS_H_
