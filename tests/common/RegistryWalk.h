// A recursive walk of the registry's service plane through the client calls,
// as a registry client (the settings pane, the tool) makes it.
#pragma once

#include <functional>
#include <vector>

#include "platform/IOKitUser.h"

// Handles of the entries below the root in walk order, keeping those `keep`
// accepts (all when it is empty) and releasing the others. The caller releases
// the handles it gets.
inline std::vector<io_object_t> WalkRegistry(const std::function<bool(io_object_t)>& keep = {}) {
    std::vector<io_object_t> out;
    const io_registry_entry_t root = IORegistryGetRootEntry(kIOMainPortDefault);
    if (root == IO_OBJECT_NULL) return out;
    io_iterator_t it = IO_OBJECT_NULL;
    if (IORegistryEntryCreateIterator(root, kIOServicePlane, kIORegistryIterateRecursively, &it) == kIOReturnSuccess) {
        for (io_object_t o; (o = IOIteratorNext(it)) != IO_OBJECT_NULL;) {
            if (!keep || keep(o))
                out.push_back(o);
            else
                IOObjectRelease(o);
        }
        IOObjectRelease(it);
    }
    IOObjectRelease(root);
    return out;
}
