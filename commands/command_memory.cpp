#include "commands/command_memory.h"

#include <utility>

namespace zuv::vulkan {

uintptr_t CommandMemory::Grow(size_t size) {
    size_t chunkSize = newest_ ? newest_->size * 2 : kFirstChunk;
    // A request larger than the doubled size sets the chunk's size itself: after a 16384-byte
    // chunk, 40000 bytes get 40000, not 32768.
    if (chunkSize < size) chunkSize = size;
    auto* chunk = static_cast<Chunk*>(::operator new(sizeof(Chunk) + chunkSize));
    chunk->previous = newest_;
    chunk->size = chunkSize;
    newest_ = chunk;
    end_ = Start(chunk) + chunkSize;
    return Start(chunk);
}

void CommandMemory::Reset() noexcept {
    // Destructors run before any chunk is freed, newest object first.
    for (auto entry = destructions_.rbegin(); entry != destructions_.rend(); ++entry) entry->destroy(entry->object);
    destructions_.clear();
    if (!newest_) return;
    // The newest chunk is the largest: each doubles the one before.
    for (Chunk* chunk = newest_->previous; chunk;) {
        Chunk* previous = chunk->previous;
        ::operator delete(chunk);
        chunk = previous;
    }
    newest_->previous = nullptr;
    cursor_ = Start(newest_);
    end_ = cursor_ + newest_->size;
}

void CommandMemory::Release() noexcept {
    Reset();
    ::operator delete(newest_);
    newest_ = nullptr;
    cursor_ = end_ = 0;
}

void CommandMemory::TakeOver(CommandMemory& other) noexcept {
    Release();
    newest_ = std::exchange(other.newest_, nullptr);
    cursor_ = std::exchange(other.cursor_, 0);
    end_ = std::exchange(other.end_, 0);
    destructions_.swap(other.destructions_);
}

}  // namespace zuv::vulkan
