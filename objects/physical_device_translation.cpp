#include "objects/physical_device_translation.h"

#include <unordered_map>

namespace zuv::vulkan {
namespace {

struct TranslationMaps {
  std::unordered_map<uint64_t, uint64_t> clientToOwn;
  std::unordered_map<uint64_t, uint64_t> ownToClient;
};

// Built when the library loads, before anything can pair devices.
TranslationMaps translation;

uint64_t Lookup(const std::unordered_map<uint64_t, uint64_t>& map, uint64_t key) {
  auto entry = map.find(key);
  return entry == map.end() ? 0 : entry->second;
}

}  // namespace

void SetPhysicalDeviceTranslation(uint64_t own, uint64_t client) {
  translation.clientToOwn[client] = own;
  translation.ownToClient[own] = client;
}

uint64_t TranslateOwnToClientPhysicalDevice(uint64_t own) { return Lookup(translation.ownToClient, own); }

uint64_t TranslateClientToOwnPhysicalDevice(uint64_t client) { return Lookup(translation.clientToOwn, client); }

void ClearPhysicalDeviceTranslation() {
  translation.clientToOwn.clear();
  translation.ownToClient.clear();
}

}  // namespace zuv::vulkan
