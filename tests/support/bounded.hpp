// Waiting for a task without letting a test hang on it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

namespace lobbit::test {

// The result of `task`; one still running after `limit` is a failure of its own, and `stop`
// then ends it so that the test goes on.
template <typename T>
T finish(std::future<T>& task, const std::function<void()>& stop,
         std::chrono::seconds limit = std::chrono::seconds(20)) {
    if (task.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "still running after " << limit.count() << " s";
        stop();
    }
    return task.get();
}

}  // namespace lobbit::test
