/*
 * Routes by address: noteServer() keeps a locked set of live server pointers, and a first argument
 * found there sends the call to avahi-core, any other to avahi-client. A server must therefore be
 * noted before it frees an entry group, and stay noted until it is itself freed.
 */
#include "discovery/avahi_entry_group_free.hpp"

#include <avahi-common/error.h>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace lobbit::dnssd::detail {

namespace {

std::mutex& serversMutex() {
    static std::mutex mutex;
    return mutex;
}

std::set<const void*>& liveServers() {
    static std::set<const void*> servers;
    return servers;
}

// `symbol` as the library that defines `anchor` defines it, bypassing our definition.
void* ownDefinition(const char* anchor, const char* symbol) {
    // The anchor is a function of the wanted library alone, so the file its address lies in
    // identifies that library.
    void* anchorAddress = dlsym(RTLD_DEFAULT, anchor);
    Dl_info info{};
    if (anchorAddress == nullptr || dladdr(anchorAddress, &info) == 0 || info.dli_fname == nullptr)
        return nullptr;
    // RTLD_NOLOAD gives a handle only to what is loaded already.
    void* library = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (library == nullptr) return nullptr;
    void* definition = dlsym(library, symbol);
    // Drops just the reference taken above; the library stays loaded, so the address remains
    // valid.
    dlclose(library);
    return definition;
}

// dlsym's object pointer as a function pointer.
template <class Fn>
Fn asFunction(void* definition) {
    Fn fn = nullptr;
    std::memcpy(&fn, &definition, sizeof fn);
    return fn;
}

}  // namespace

void noteServer(const void* server, bool alive) {
    std::lock_guard lock(serversMutex());
    if (alive) {
        liveServers().insert(server);
    } else {
        liveServers().erase(server);
    }
}

bool isOurServer(const void* pointer) {
    std::lock_guard lock(serversMutex());
    return liveServers().count(pointer) != 0;
}

const EntryGroupFrees& loadedEntryGroupFrees() {
    // Null results are kept too: a library loaded after the first call is not noticed.
    static const EntryGroupFrees frees{
        asFunction<void (*)(void*, void*)>(ownDefinition("avahi_server_new", "avahi_entry_group_free")),
        asFunction<int (*)(void*)>(ownDefinition("avahi_client_new", "avahi_entry_group_free"))};
    return frees;
}

int routeEntryGroupFree(void* first, void* second, const EntryGroupFrees& frees) {
    if (isOurServer(first)) {
        if (frees.core == nullptr) std::abort();  // avahi-core called us but cannot be found: no way on
        frees.core(first, second);
        return 0;
    }
    if (frees.client == nullptr) return AVAHI_ERR_NOT_SUPPORTED;
    // Here `first` is the group itself; the caller passed no second argument, so `second` means
    // nothing.
    return frees.client(first);
}

}  // namespace lobbit::dnssd::detail

extern "C" int avahi_entry_group_free(void* first, void* second) {
    using namespace lobbit::dnssd::detail;
    return routeEntryGroupFree(first, second, loadedEntryGroupFrees());
}
