// Threads for work that would otherwise stall a connection's thread: making folders, searching
// for a free name, parsing a long hello.
#pragma once

#include <asio/thread_pool.hpp>

namespace lobbit {

asio::thread_pool& diskThreads();

}  // namespace lobbit
