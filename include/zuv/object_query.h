/* The object-query interface through which a tool in the application's
 * process reads the layer's shadow model of the application's Vulkan objects.
 *
 * The tool chains an ObjectQueryRequest anywhere on the pNext chain of the
 * VkApplicationInfo passed to vkCreateInstance. During that call, before the
 * instance exists, the layer calls the request's callback once with a filled
 * ObjectQueryTable and then cuts the request and every structure behind it
 * from the chain. The table is valid only during the callback; its entry
 * points stay valid while the layer library is loaded, from any thread.
 *
 * Handles are passed as the values given to Vulkan, except that physical
 * devices are named by the tool's own handles once paired through
 * QueryCorrelatePhysicalDevices.
 *
 * Callbacks (QueryEnumerateObjects, QueryForEachReference, QueryForEachChild,
 * QueryCommandBufferCommands, QueryDescriptorSetBindings) are handed what the
 * entry read when it was called, and run with no lock of the layer held: a
 * callback may take as long as it likes, call any entry about any object
 * (the one being walked included), and make Vulkan calls, among them calls
 * that record into, reset or free the command buffer whose commands it is
 * handed; it goes on seeing the entry's snapshot, not those changes. While it
 * runs, the entry keeps only the object it was asked about (destroyed
 * meanwhile, that object is reported DESTROYED until the entry returns) and,
 * for commands, the memory of the commands it hands out. A record passed to
 * a callback, and every pointer in it (an ObjectInfo's name, a command
 * record's arrays and structures, a binding record's descriptors), stays
 * valid until that callback returns, whatever the application does
 * meanwhile; copy what is needed later.
 *
 * Plain C; include the Vulkan headers with whatever platform macros the tool
 * uses. */
#ifndef ZUV_OBJECT_QUERY_H
#define ZUV_OBJECT_QUERY_H

#include <stddef.h>
#include <stdint.h>
#include <vulkan/vulkan.h>

#if defined(__cplusplus)
#define ZUV_ALIGN8 alignas(8)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define ZUV_ALIGN8 _Alignas(8)
#else
#define ZUV_ALIGN8
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Bits of ObjectStatus.flags. */
#define ZUV_OBJECT_STATUS_LIVE 1u      /* tracked and not destroyed */
#define ZUV_OBJECT_STATUS_DESTROYED 2u /* destroyed, still referenced by other objects */
#define ZUV_OBJECT_STATUS_SHARED 4u    /* more than one owner, or destroyed */
#define ZUV_OBJECT_STATUS_RETIRED 8u   /* swapchain retired by a newer one */

/* All zero for an unknown handle (and always from QueryMemoryModified). */
typedef struct ObjectStatus {
    uint32_t flags;
    uint32_t reserved;
    uint64_t useCount; /* owners at the time of the query, the layer's registry included */
} ObjectStatus;

typedef struct ObjectInfo {
    uint32_t objectType; /* VkObjectType */
    uint32_t reserved;
    uint64_t handle;
    ObjectStatus status;
    const char* name; /* the object's debug or display name; null when empty */
} ObjectInfo;

/* One recorded command: its kind number, then the command's arguments after
 * commandBuffer, laid out as structure members with natural alignment. */
typedef struct CmdExportRecord {
    ZUV_ALIGN8 uint32_t kind; /* 0 for a command of no known kind */
    uint8_t fields[108];
} CmdExportRecord;

/* One descriptor binding of a set. pNext is null except for an inline
 * uniform block binding, where it points to a
 * VkWriteDescriptorSetInlineUniformBlockEXT holding the block's bytes. */
typedef struct DescriptorBindingRecord {
    const void* pNext;
    VkShaderStageFlags stageFlags;
    uint32_t binding;
    uint32_t descriptorCount; /* bytes for an inline uniform block */
    VkDescriptorType descriptorType;
    const VkDescriptorImageInfo* pImageInfo;   /* sampler and image types */
    const VkDescriptorBufferInfo* pBufferInfo; /* uniform and storage buffer types */
    const VkBufferView* pTexelBufferView;      /* texel buffer types */
} DescriptorBindingRecord;

typedef void (*PFN_ObjectInfoCallback)(const ObjectInfo* pInfo, uint64_t userData);
typedef void (*PFN_CmdExportCallback)(const CmdExportRecord* pRecord, uint64_t userData);
typedef void (*PFN_DescriptorBindingCallback)(const DescriptorBindingRecord* pRecord, uint64_t userData);

/* Command-buffer states reported by QueryCommandBufferState. */
#define ZUV_COMMAND_BUFFER_STATE_INITIAL 1u
#define ZUV_COMMAND_BUFFER_STATE_RECORDING 2u
#define ZUV_COMMAND_BUFFER_STATE_EXECUTABLE 3u
#define ZUV_COMMAND_BUFFER_STATE_INVALID 5u

/* Entries whose shape is their own; the create-info and parent entries are
 * declared in the table itself. Count-and-array entries: with a null array
 * the count of items is stored at pCount; otherwise the first
 * min(*pCount, items) are written and *pCount is left as it was. */
typedef ObjectStatus (*PFN_QuerySwapchainDevice)(VkSwapchainKHR swapchain, VkDevice* pDevice);
/* The items: the acquisitions not yet presented, in ascending image-index
 * order. */
typedef ObjectStatus (*PFN_QuerySwapchainAcquireInfo)(VkSwapchainKHR swapchain, uint32_t* pCount,
                                                      uint32_t* pImageIndices, VkSemaphore* pSemaphores,
                                                      VkFence* pFences);
typedef ObjectStatus (*PFN_QueryBufferMemoryBinding)(VkBuffer buffer, VkDeviceMemory* pMemory, VkDeviceSize* pOffset);
typedef ObjectStatus (*PFN_QueryImageMemoryBinding)(VkImage image, VkDeviceMemory* pMemory, VkDeviceSize* pOffset);
typedef ObjectStatus (*PFN_QueryMemoryMapping)(VkDeviceMemory memory, VkDeviceSize* pOffset, VkDeviceSize* pSize,
                                               void** ppData);
typedef ObjectStatus (*PFN_QueryImageLayout)(VkImage image, const VkImageSubresource* pSubresource,
                                             VkImageLayout* pLayout);
typedef ObjectStatus (*PFN_QueryCommandPoolBuffers)(VkCommandPool commandPool, uint32_t* pCount,
                                                    VkCommandBuffer* pCommandBuffers);
typedef ObjectStatus (*PFN_QueryCommandBufferCommands)(VkCommandBuffer commandBuffer, PFN_CmdExportCallback callback,
                                                       uint64_t userData);
typedef ObjectStatus (*PFN_QueryCommandBufferState)(VkCommandBuffer commandBuffer, uint32_t* pState,
                                                    VkCommandBufferBeginInfo* pBeginInfo);
typedef ObjectStatus (*PFN_QueryDescriptorSetLayout)(VkDescriptorSet descriptorSet, VkDescriptorSetLayout* pLayout);
typedef ObjectStatus (*PFN_QueryDescriptorPoolSets)(VkDescriptorPool descriptorPool, uint32_t* pCount,
                                                    VkDescriptorSet* pDescriptorSets);
typedef ObjectStatus (*PFN_QueryDescriptorSetBindings)(VkDescriptorSet descriptorSet,
                                                       PFN_DescriptorBindingCallback callback, uint64_t userData);
typedef ObjectStatus (*PFN_QuerySemaphoreSignaled)(VkSemaphore semaphore, uint32_t* pSignaled);
typedef void (*PFN_QueryCorrelatePhysicalDevices)(VkInstance instance, uint32_t count,
                                                  const VkPhysicalDevice* pPhysicalDevices,
                                                  const VkPhysicalDeviceProperties* pProperties);
typedef void (*PFN_QueryEnumerateObjects)(PFN_ObjectInfoCallback callback, uint64_t userData);
typedef ObjectStatus (*PFN_QueryForEachReference)(VkObjectType objectType, uint64_t handle,
                                                  PFN_ObjectInfoCallback callback, uint64_t userData);
typedef ObjectStatus (*PFN_QueryForEachChild)(VkObjectType objectType, uint64_t handle, PFN_ObjectInfoCallback callback,
                                              uint64_t userData);
typedef void (*PFN_ResetMemoryModified)(VkDeviceMemory memory);
/* The status is always zero, for known memory too: only *pModified, written
 * for known memory alone, tells known memory from unknown. */
typedef ObjectStatus (*PFN_QueryMemoryModified)(VkDeviceMemory memory, uint32_t* pModified);
typedef void (*PFN_QueryIgnoredStrings)(const char* text, const char* name);
typedef void (*PFN_QueryStopTracking)(void);
typedef void (*PFN_QueryResumeTracking)(void);

#include "generated/object_query_table.h"

typedef void (*PFN_ObjectQueryCallback)(const ObjectQueryTable* pTable);

/* sType 0 (the value of VK_STRUCTURE_TYPE_APPLICATION_INFO) marks the request;
 * the first such structure behind the application info is the one served. */
typedef struct ObjectQueryRequest {
    uint32_t sType;
    const void* pNext;
    PFN_ObjectQueryCallback callback; /* may be null: nothing is handed out */
} ObjectQueryRequest;

#ifdef __cplusplus
}
#endif

#endif /* ZUV_OBJECT_QUERY_H */
