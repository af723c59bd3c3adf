/*
 * Keeps one process-wide pool of four threads, built on first use.
 */
#include "connection/disk_threads.hpp"

namespace lobbit {

asio::thread_pool& diskThreads() {
    static asio::thread_pool pool(4);
    return pool;
}

}  // namespace lobbit
