// Replaces the global operator new and delete of a test program, to count live
// blocks, read back the size of a block, fail a chosen allocation and record
// the order of releases.
#pragma once

#include <cstddef>
#include <vector>

namespace zuv::test {

size_t LiveBlocks();
size_t AllocationCount();  // allocations made since the program started

// Size asked for a live block, and whether it came from an array new; the
// block must come from this program's operator new.
size_t BlockSize(const void* block);
bool IsArrayBlock(const void* block);

// The n-th allocation from now on (1: the next one) throws std::bad_alloc;
// 0 fails none.
void FailAllocation(size_t n);

// Records the blocks released while it lives, in order.
class ReleaseLog {
public:
    ReleaseLog();
    ~ReleaseLog();
    ReleaseLog(const ReleaseLog&) = delete;
    ReleaseLog& operator=(const ReleaseLog&) = delete;
    std::vector<const void*> Released() const;
};

}  // namespace zuv::test
