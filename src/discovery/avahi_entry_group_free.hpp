// libavahi-core exports an internal avahi_entry_group_free(AvahiServer*, AvahiSEntryGroup*) that
// clashes with libavahi-client's public avahi_entry_group_free(AvahiEntryGroup*). With both in one
// process, each library's calls bind to whichever comes first and one side crashes. Our own
// definition (avahi_entry_group_free.cpp) therefore takes every call in the process, the system
// backend's included, and hands it to the right library: calls whose first argument is one of the
// embedded backend's servers go to avahi-core, all others to avahi-client. Private to discovery.
#pragma once

namespace lobbit::dnssd::detail {

// The embedded backend notes each server it makes, and again when it frees it.
void noteServer(const void* server, bool alive);
bool isOurServer(const void* pointer);

// The two definitions a call may go to; null where the library is not loaded.
struct EntryGroupFrees {
    void (*core)(void* server, void* group) = nullptr;
    int (*client)(void* group) = nullptr;
};

// The definitions of the libraries in this process, bypassing ours; looked up once.
const EntryGroupFrees& loadedEntryGroupFrees();

// One call routed by its first argument: avahi-core's definition (0 returned) for one of our
// servers, else avahi-client's result, or AVAHI_ERR_NOT_SUPPORTED when avahi-client is missing.
// Aborts when avahi-core called but its definition cannot be found.
int routeEntryGroupFree(void* first, void* second, const EntryGroupFrees& frees);

}  // namespace lobbit::dnssd::detail
