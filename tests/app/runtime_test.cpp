#include "runtime.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <future>
#include <set>

namespace lobbit {
namespace {

// The service's thread: the one that runs what is posted to executor().
std::thread::id threadOf(asio::any_io_executor ex) {
    std::promise<std::thread::id> id;
    asio::post(ex, [&] { id.set_value(std::this_thread::get_id()); });
    return id.get_future().get();
}

TEST(Runtime, ConnectionsNeverShareTheServiceThread) {
    for (unsigned threads : {2u, 3u, 5u}) {
        Runtime runtime(threads);
        const auto service = threadOf(runtime.executor());
        std::set<std::thread::id> seen;
        for (unsigned i = 0; i < 4 * threads; ++i) seen.insert(threadOf(runtime.nextExecutor()));
        EXPECT_EQ(seen.count(service), 0u) << threads;
        EXPECT_EQ(seen.size(), threads - 1) << threads;  // every other thread takes its turn
    }
}

}  // namespace
}  // namespace lobbit
