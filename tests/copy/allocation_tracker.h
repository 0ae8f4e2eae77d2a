// Replaces the global operator new and delete of a test program, every form
// (the over-aligned ones too), to count live blocks, read back the size of a
// block, fail chosen allocations and record the order of releases.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace zuv::test {

size_t LiveBlocks();
size_t AllocationCount();  // allocations made since the program started

// Size asked for a live block, and whether it came from an array new; the
// block must come from this program's operator new.
size_t BlockSize(const void* block);
bool IsArrayBlock(const void* block);

// A piece of a copy's block: where it starts, how many bytes it must hold and
// the alignment its contents need.
struct Piece {
    const void* at;
    size_t size;
    size_t alignment;
};
template <typename E>
Piece PieceOf(const E* elements, size_t count = 1) {
    return {elements, count * sizeof(E), alignof(E)};
}
inline Piece StringPiece(const char* string) { return {string, std::strlen(string) + 1, 1}; }

// What is wrong with the pieces as the contents of one block: the lowest
// must start a live block, and each must follow the one below it at its
// alignment, without overlap or slack, up to the block's end. Empty when
// they fill the block exactly.
std::vector<std::string> PiecesFillOneBlock(std::vector<Piece> pieces);

// The n-th allocation from now on (1: the next one) throws std::bad_alloc;
// 0 fails none.
void FailAllocation(size_t n);
// Every allocation from the n-th on (1: the next one) throws std::bad_alloc,
// until either call disarms it with 0.
void FailAllocationsFrom(size_t n);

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
