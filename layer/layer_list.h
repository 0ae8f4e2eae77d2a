#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#if defined(_MSC_VER)
#include <intrin.h>
#endif

#include "layer/basic_layer.h"

namespace zuv::vulkan::layer {

// The registered layers in registration order. Every intercepted call walks it
// while instance creation may append to it on another thread, so elements never
// move: they live in segments of doubling size that are never reallocated, and
// the count is published after the element is in place.
class LayerList {
public:
    LayerList() = default;
    LayerList(const LayerList&) = delete;
    LayerList& operator=(const LayerList&) = delete;
    ~LayerList() { Clear(); }

    std::size_t size() const noexcept { return count_.load(std::memory_order_acquire); }

    BasicLayer& operator[](std::size_t index) const noexcept {
        const Position position = Locate(index);
        return *segments_[position.segment].load(std::memory_order_acquire)[position.offset];
    }

    // Calls visit(layer) for each layer in list order; the count is read once.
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

    // Calls visit(layer) for each layer in reverse list order; the count is read once.
    template <typename Visit>
    void ForEachReversed(Visit&& visit) const {
        for (std::size_t index = size(); index-- > 0;) {
            visit((*this)[index]);
        }
    }

    // Takes ownership; on failure the layer is destroyed and the list is unchanged.
    void Append(std::unique_ptr<BasicLayer> layer) {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::size_t index = count_.load(std::memory_order_relaxed);
        const Position position = Locate(index);
        BasicLayer** segment = segments_[position.segment].load(std::memory_order_relaxed);
        if (segment == nullptr) {
            segment = new BasicLayer*[SegmentSize(position.segment)]();
            segments_[position.segment].store(segment, std::memory_order_release);
        }
        segment[position.offset] = layer.release();
        count_.store(index + 1, std::memory_order_release);
    }

    // Destroys the layers in list order, the first registered first.
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::size_t count = count_.load(std::memory_order_relaxed);
        for (std::size_t index = 0; index < count; ++index) {
            const Position position = Locate(index);
            BasicLayer*& slot = segments_[position.segment].load(std::memory_order_relaxed)[position.offset];
            delete slot;
            slot = nullptr;
        }
        count_.store(0, std::memory_order_release);
        for (auto& segment : segments_) {
            delete[] segment.exchange(nullptr, std::memory_order_relaxed);
        }
    }

private:
    static constexpr std::size_t kFirstSegmentBits = 3;  // the first segment holds 8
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
    std::mutex mutex_;
};

}  // namespace zuv::vulkan::layer
