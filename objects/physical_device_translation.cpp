#include "objects/physical_device_translation.h"

#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/mutex.h"

namespace zuv::vulkan {
namespace {

// Pairing writes the maps on a client's thread while lookups read them on
// others: the mutex guards both maps.
struct TranslationMaps {
    SharedMutex mutex;
    std::unordered_map<uint64_t, uint64_t> clientToOwn;
    std::unordered_map<uint64_t, uint64_t> ownToClient;
};

// Built when the library loads, before anything can pair devices.
TranslationMaps translation;

uint64_t Lookup(const std::unordered_map<uint64_t, uint64_t>& map, uint64_t key) {
    std::shared_lock<SharedMutex> lock(translation.mutex);
    auto entry = map.find(key);
    return entry == map.end() ? 0 : entry->second;
}

}  // namespace

PhysicalDeviceTranslationChange SetPhysicalDeviceTranslation(uint64_t own, uint64_t client) {
    std::lock_guard<SharedMutex> lock(translation.mutex);
    PhysicalDeviceTranslationChange change{own, client};
    const auto [back, backMade] = translation.clientToOwn.try_emplace(client, own);
    try {
        const auto [forth, forthMade] = translation.ownToClient.try_emplace(own, client);
        if (!forthMade) change.clientBefore = std::exchange(forth->second, client);
    } catch (const std::exception&) {
        if (backMade) translation.clientToOwn.erase(back);
        throw;
    }
    if (!backMade) change.ownBefore = std::exchange(back->second, own);
    return change;
}

namespace {

// Back to `before` (0: no entry); the key is there, so nothing is allocated.
void PutBack(std::unordered_map<uint64_t, uint64_t>& map, uint64_t key, uint64_t before) {
    const auto entry = map.find(key);
    if (entry == map.end()) return;
    if (before != 0) {
        entry->second = before;
    } else {
        map.erase(entry);
    }
}

}  // namespace

void UndoPhysicalDeviceTranslation(const PhysicalDeviceTranslationChange& change) noexcept {
    std::lock_guard<SharedMutex> lock(translation.mutex);
    PutBack(translation.clientToOwn, change.client, change.ownBefore);
    PutBack(translation.ownToClient, change.own, change.clientBefore);
}

uint64_t TranslateOwnToClientPhysicalDevice(uint64_t own) { return Lookup(translation.ownToClient, own); }

uint64_t TranslateClientToOwnPhysicalDevice(uint64_t client) { return Lookup(translation.clientToOwn, client); }

void DropPhysicalDeviceTranslation(uint64_t own) {
    std::lock_guard<SharedMutex> lock(translation.mutex);
    auto entry = translation.ownToClient.find(own);
    if (entry == translation.ownToClient.end()) return;
    auto back = translation.clientToOwn.find(entry->second);
    if (back != translation.clientToOwn.end() && back->second == own) translation.clientToOwn.erase(back);
    translation.ownToClient.erase(entry);
}

void ClearPhysicalDeviceTranslation() {
    std::lock_guard<SharedMutex> lock(translation.mutex);
    translation.clientToOwn.clear();
    translation.ownToClient.clear();
}

}  // namespace zuv::vulkan
