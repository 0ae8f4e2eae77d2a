#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#if defined(_MSC_VER)
#include <intrin.h>
#endif

#include "layer/basic_layer.h"
#include "platform/mutex.h"

namespace zuv::vulkan::layer {

namespace detail {

// Layer pointers that never move: segments of doubling size that are never
// reallocated, the count published after the element is in place. Readers take
// no lock; the owning LayerList's mutex serialises the writers.
class LayerSegments {
public:
    std::size_t size() const noexcept { return count_.load(std::memory_order_acquire); }

    BasicLayer& operator[](std::size_t index) const noexcept {
        const Position position = Locate(index);
        return *segments_[position.segment].load(std::memory_order_acquire)[position.offset];
    }

    // Calls visit(layer) for each element in order; the count is read once.
    template <typename Visit>
    void ForEach(Visit&& visit) const {
        std::size_t remaining = size();
        for (std::size_t segment = 0; remaining != 0; ++segment) {
            BasicLayer* const* layers = segments_[segment].load(std::memory_order_acquire);
            const std::size_t count = remaining < SegmentSize(segment) ? remaining : SegmentSize(segment);
            for (std::size_t offset = 0; offset < count; ++offset) {
                visit(*layers[offset]);
            }
            remaining -= count;
        }
    }

    // The same backwards, segment by segment; the count is read once.
    template <typename Visit>
    void ForEachReversed(Visit&& visit) const {
        const std::size_t count = size();
        if (count == 0) return;
        if (count <= SegmentSize(0)) {  // the usual few layers
            BasicLayer* const* layers = segments_[0].load(std::memory_order_acquire);
            for (std::size_t index = count; index-- > 0;) visit(*layers[index]);
            return;
        }
        const Position last = Locate(count - 1);
        for (std::size_t segment = last.segment + 1; segment-- > 0;) {
            BasicLayer* const* layers = segments_[segment].load(std::memory_order_acquire);
            for (std::size_t offset = segment == last.segment ? last.offset + 1 : SegmentSize(segment); offset-- > 0;) {
                visit(*layers[offset]);
            }
        }
    }

    // Makes room for one more element; may throw, and then nothing changed.
    void Reserve() {
        const Position position = Locate(count_.load(std::memory_order_relaxed));
        if (segments_[position.segment].load(std::memory_order_relaxed) == nullptr) {
            // Lines of its own, as every call reads it.
            const std::size_t bytes = SegmentSize(position.segment) * sizeof(BasicLayer*);
            void* segment = ::operator new (bytes, std::align_val_t{kLine});
            std::memset(segment, 0, bytes);
            segments_[position.segment].store(static_cast<BasicLayer**>(segment), std::memory_order_release);
        }
    }

    // After Reserve; cannot fail.
    void Push(BasicLayer* layer) noexcept {
        const std::size_t index = count_.load(std::memory_order_relaxed);
        const Position position = Locate(index);
        segments_[position.segment].load(std::memory_order_relaxed)[position.offset] = layer;
        count_.store(index + 1, std::memory_order_release);
    }

    // Forgets the elements and frees the segments; the layers are not destroyed.
    void Clear() noexcept {
        count_.store(0, std::memory_order_release);
        for (auto& segment : segments_) {
            if (BasicLayer** layers = segment.exchange(nullptr, std::memory_order_relaxed)) {
                ::operator delete (layers, std::align_val_t{kLine});
            }
        }
    }

private:
    static constexpr std::size_t kFirstSegmentBits = 3;  // the first segment holds 8, one cache line
    static constexpr std::size_t kLine = 64;
    static constexpr std::size_t kSegmentCount = 48;

    struct Position {
        std::size_t segment;
        std::size_t offset;
    };

    static std::size_t SegmentSize(std::size_t segment) noexcept {
        return std::size_t{1} << (segment + kFirstSegmentBits);
    }

    static Position Locate(std::size_t index) noexcept {
        const std::uint64_t biased = index + (std::size_t{1} << kFirstSegmentBits);
#if defined(_MSC_VER)
        unsigned long top = 0;
        _BitScanReverse64(&top, biased);
#else
        const unsigned top = 63u - static_cast<unsigned>(__builtin_clzll(biased));
#endif
        return {top - kFirstSegmentBits, static_cast<std::size_t>(biased - (std::uint64_t{1} << top))};
    }

    std::atomic<BasicLayer**> segments_[kSegmentCount] = {};
    std::atomic<std::size_t> count_{0};
};

}  // namespace detail

// The registered layers in registration order. Every intercepted call walks it
// while instance creation may append to it on another thread, so elements
// never move and the count is published after the element is in place.
//
// Two things spare the calls work: the walks visit only the layers that had an
// operation to call when they were appended (a layer registered calling
// nothing is never walked), and a note of the operations any registered layer
// calls lets an interceptor skip both walks. The note is a superset: it ignores
// the enabled flags, which the walks read afresh. Append keeps it in step; a
// layer that changes its called operations afterwards calls
// RefreshCalledOperations. The mutex serialises Append, Refresh and Clear.
class LayerList {
public:
    LayerList() = default;
    LayerList(const LayerList&) = delete;
    LayerList& operator=(const LayerList&) = delete;
    ~LayerList() { Clear(); }

    // Every registered layer, walked or not.
    std::size_t size() const noexcept { return registered_.size(); }
    BasicLayer& operator[](std::size_t index) const noexcept { return registered_[index]; }

    // Calls visit(layer) for each walked layer in list order; the count is read once.
    template <typename Visit>
    void ForEach(Visit&& visit) const {
        walked_.ForEach(visit);
    }

    // Calls visit(layer) for each walked layer in reverse list order; the count is read once.
    template <typename Visit>
    void ForEachReversed(Visit&& visit) const {
        walked_.ForEachReversed(visit);
    }

    // Whether some registered layer calls the operation.
    bool Calls(LayerOperation operation) const noexcept {
        return ((note_[operation / 64].load(std::memory_order_relaxed) >> (operation % 64)) & 1u) != 0;
    }

    // Whether some registered layer calls a command's PreCall or its PostCall;
    // given the PreCall, whose index is even, so both bits share a word.
    bool CallsEither(LayerOperation preCall) const noexcept {
        return ((note_[preCall / 64].load(std::memory_order_relaxed) >> (preCall % 64)) & 3u) != 0;
    }

    // Takes ownership; on failure the layer is destroyed and the list is unchanged.
    void Append(std::unique_ptr<BasicLayer> layer) {
        std::lock_guard<Mutex> lock(mutex_);
        const bool walked = layer->CallsAny();
        registered_.Reserve();
        if (walked) {
            walked_.Reserve();
        }
        BasicLayer* added = layer.release();
        registered_.Push(added);
        if (walked) {
            walked_.Push(added);
            std::uint64_t note[kNoteWords] = {};
            AddTo(note, *added);
            for (std::size_t word = 0; word < kNoteWords; ++word) {
                note_[word].fetch_or(note[word], std::memory_order_relaxed);
            }
        }
    }

    // Takes the walked layers' called operations into the note afresh.
    // Built aside and stored word by word, so an operation that stays called
    // never reads as uncalled meanwhile.
    void RefreshCalledOperations() {
        std::lock_guard<Mutex> lock(mutex_);
        std::uint64_t note[kNoteWords] = {};
        walked_.ForEach([&note](BasicLayer& layer) { AddTo(note, layer); });
        for (std::size_t word = 0; word < kNoteWords; ++word) {
            note_[word].store(note[word], std::memory_order_relaxed);
        }
    }

    // Destroys the layers in list order, the first registered first.
    void Clear() {
        std::lock_guard<Mutex> lock(mutex_);
        walked_.Clear();
        for (auto& word : note_) {
            word.store(0, std::memory_order_relaxed);
        }
        registered_.ForEach([](BasicLayer& layer) { delete &layer; });
        registered_.Clear();
    }

private:
    static constexpr std::size_t kNoteWords = (kLayerOperationCount + 63) / 64;
    static_assert(kPreCallAcquireFullScreenExclusiveModeEXT % 2 == 0 &&
                      kPostCallAcquireFullScreenExclusiveModeEXT == kPreCallAcquireFullScreenExclusiveModeEXT + 1,
                  "a command's two operations are neighbours, the PreCall first and even");

    static void AddTo(std::uint64_t (&note)[kNoteWords], const BasicLayer& layer) noexcept {
        const LayerOperationSet& called = layer.CalledOperations();
        for (std::size_t operation = 0; operation < kLayerOperationCount; ++operation) {
            if (called[operation]) {
                note[operation / 64] |= std::uint64_t{1} << (operation % 64);
            }
        }
    }

    detail::LayerSegments registered_;  // owns the layers
    detail::LayerSegments walked_;      // the registered layers that had something to call
    std::atomic<std::uint64_t> note_[kNoteWords] = {};
    Mutex mutex_;
};

}  // namespace zuv::vulkan::layer
