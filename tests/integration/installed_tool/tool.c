/* A tool built against the installed client package only: it asks for the
 * object-query table, makes an instance and reads its create info back. */
#include <stdio.h>
#include <string.h>

#include <vulkan/vulkan.h>
#include <zuv/object_query.h>

/* Keeps a copy of the table that OnTable receives during vkCreateInstance and calls its entries
   until the instance is destroyed. A failed read-back or enumeration is counted so that the other
   still runs, and any failure gives exit code 1. */
static ObjectQueryTable table;
static int tableCalls;

static void OnTable(const ObjectQueryTable* offered) {
    table = *offered;
    ++tableCalls;
}

static void CountObject(const ObjectInfo* info, uint64_t userData) {
    (void)info;
    /* userData carries the address of the caller's int, sent through uintptr_t, so each call adds
       one to it. */
    ++*(int*)(uintptr_t)userData;
}

int main(void) {
    /* Lives on main's stack and so stays valid throughout vkCreateInstance, which is when the
       callback is expected. */
    ObjectQueryRequest request = {0, NULL, OnTable};
    VkApplicationInfo app = {VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pNext = &request;
    app.pApplicationName = "installed tool";
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo info = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    info.pApplicationInfo = &app;
    VkInstance instance;
    if (vkCreateInstance(&info, NULL, &instance) != VK_SUCCESS) {
        printf("FAIL: vkCreateInstance\n");
        return 1;
    }
    int failures = 0;
    /* Without an offer the static table still holds null pointers, so nothing may be called
       through it. */
    if (tableCalls != 1) {
        printf("FAIL: the table was offered %d times\n", tableCalls);
        vkDestroyInstance(instance, NULL);
        return 1;
    }
    VkInstanceCreateInfo stored;
    const ObjectStatus status = table.QueryInstanceCreateInfo(instance, &stored);
    /* Both pointers are tested before strcmp reads the name. */
    const int named = stored.pApplicationInfo && stored.pApplicationInfo->pApplicationName &&
                      strcmp(stored.pApplicationInfo->pApplicationName, "installed tool") == 0;
    if (!(status.flags & ZUV_OBJECT_STATUS_LIVE) || !named) {
        printf("FAIL: the instance's create info does not read back\n");
        ++failures;
    }
    int objects = 0;
    table.QueryEnumerateObjects(CountObject, (uint64_t)(uintptr_t)&objects);
    if (objects < 1) {
        printf("FAIL: no object enumerated\n");
        ++failures;
    }
    vkDestroyInstance(instance, NULL);
    if (failures == 0) printf("ok: the installed tool reads the model\n");
    return failures == 0 ? 0 : 1;
}
