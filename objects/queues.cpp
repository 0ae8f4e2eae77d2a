#include "objects/queues.h"

#include <exception>
#include <string>

#include "layer/loader_interface.h"

namespace zuv::vulkan {

std::shared_ptr<Queue> CreateQueueHandle(uint64_t handle) { return CreateHandle<Queue>(handle); }

PFN_vkVoidFunction ForwardGetDeviceProcAddr(VkDevice device, const char* name) {
    return ::vkGetDeviceProcAddr(device, name);
}

void Handle<BasicDevice>::EnumerateQueues() {
    // Set before the first fetch: the calls below come back through the layer's
    // interceptors to this device, which must then do nothing; and only one
    // thread enumerates.
    if (queuesEnumerated_.exchange(true, std::memory_order_acq_rel)) return;
    const VkDeviceCreateInfo& createInfo = createInfo_.Get();
    if (createInfo.queueCreateInfoCount == 0 || !createInfo.pQueueCreateInfos) return;

    const VkDevice device = HandleFromValue<VkDevice>(GetHandle());
    // A queue created with flags (a protected one) may be fetched only through
    // vkGetDeviceQueue2 with the same flags; a device without that command has
    // no such queues.
    const auto getDeviceQueue =
        reinterpret_cast<PFN_vkGetDeviceQueue>(ForwardGetDeviceProcAddr(device, "vkGetDeviceQueue"));
    const auto getDeviceQueue2 =
        reinterpret_cast<PFN_vkGetDeviceQueue2>(ForwardGetDeviceProcAddr(device, "vkGetDeviceQueue2"));

    for (uint32_t q = 0; q < createInfo.queueCreateInfoCount; ++q) {
        const VkDeviceQueueCreateInfo& queueInfo = createInfo.pQueueCreateInfos[q];
        if (queueInfo.flags == 0 ? !getDeviceQueue : !getDeviceQueue2) continue;
        for (uint32_t index = 0; index < queueInfo.queueCount; ++index) {
            VkQueue queue = VK_NULL_HANDLE;
            if (queueInfo.flags == 0) {
                getDeviceQueue(device, queueInfo.queueFamilyIndex, index, &queue);
            } else {
                VkDeviceQueueInfo2 info{VK_STRUCTURE_TYPE_DEVICE_QUEUE_INFO_2};
                info.flags = queueInfo.flags;
                info.queueFamilyIndex = queueInfo.queueFamilyIndex;
                info.queueIndex = index;
                getDeviceQueue2(device, &info, &queue);
            }
            // Nothing is ever registered under the null value: every null handle
            // named later would otherwise reference this queue.
            if (queue == VK_NULL_HANDLE) continue;
            std::shared_ptr<Queue> created = CreateQueueHandle(HandleValue(queue));
            if (!created) continue;
            try {
                {
                    const auto lock = created->LockInitialisation();
                    created->SetName("VkQueue [" + std::to_string(queueInfo.queueFamilyIndex) + ", " +
                                     std::to_string(index) + "]");
                    created->AddReference(this);  // before the parent pointer: it keeps the parent
                    created->SetParent(this);
                }
                {
                    // Room first, so that the device lists what it links.
                    const auto lock = LockState();
                    queues_.reserve(queues_.size() + 1);
                }
                if (!AddChild(created.get())) return;  // the device was destroyed meanwhile
            } catch (const std::exception&) {
                UnregisterUnfinished(created);
                throw;
            }
            const auto lock = LockState();
            queues_.push_back(created.get());
        }
    }
}

void GetDeviceQueueState(VkDevice device) {
    if (const auto found = GetHandleRegistry().FindSharedAs<Device>(HandleValue(device))) found->EnumerateQueues();
}

void DestroyDeviceQueuesState(VkDevice device) {
    const auto found = GetHandleRegistry().FindSharedAs<Device>(HandleValue(device));
    if (!found) return;
    std::vector<std::shared_ptr<TypelessHandle>> queues;
    {
        const auto lock = found->LockState();
        // Room first: a reference taken here dies only after the lock.
        queues.reserve(found->GetQueues().size());
        for (Queue* queue : found->GetQueues()) queues.push_back(queue->shared_from_this());
        found->GetQueues().clear();
    }
    for (const auto& queue : queues) GetHandleRegistry().UnregisterObject(*queue);
}

void Handle<BasicDevice>::CutDownwardLinks(bool clearing) {
    {
        const auto lock = LockState();
        queues_.clear();
    }
    BasicDevice::CutDownwardLinks(clearing);
}

}  // namespace zuv::vulkan
