// The thread wrapper's contracts: created without a thread, started at once on its argument,
// joined, released; and what each step does when no thread could be had.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "render/worker.h"
#include "render_fixtures.h"

namespace {

// The argument of record_call: counts its calls, so a wrong argument shows.
struct calls {
    std::atomic<int> count{0};
    std::atomic<bool> release{true};  // the entry returns only once this is true
};

void record_call(void *argument) {
    calls *c = static_cast<calls *>(argument);
    c->count++;
    while (!c->release) {
        std::this_thread::yield();
    }
}

TEST(Worker, CreatedWithoutAThread) {
    calls c;
    worker *w = worker_create(record_call, &c);
    EXPECT_EQ(w->handle, nullptr);
    EXPECT_EQ(w->entry, record_call);
    EXPECT_EQ(w->argument, &c);
    EXPECT_EQ(c.count, 0);
    worker_free(w);
}

TEST(Worker, StartRunsEntryOnceWithItsArgument) {
    calls c;
    worker *w = worker_create(record_call, &c);
    std::thread *handle = worker_start(w);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle, w->handle);
    EXPECT_EQ(worker_join(w), 0);
    EXPECT_EQ(c.count, 1);
    worker_free(w);
}

// The thread runs at once, before anyone joins it, and join waits for its end.
TEST(Worker, RunsBeforeJoinAndJoinWaits) {
    calls c;
    c.release = false;
    worker *w = worker_create(record_call, &c);
    ASSERT_NE(worker_start(w), nullptr);
    while (c.count == 0) {
        std::this_thread::yield();
    }
    c.release = true;
    EXPECT_EQ(worker_join(w), 0);
    EXPECT_FALSE(w->handle->joinable());
    worker_free(w);
}

// Releasing a worker whose thread was never joined must not end the program.
TEST(Worker, FreeWithoutJoin) {
    static calls c;  // outlives the detached thread
    worker *w = worker_create(record_call, &c);
    ASSERT_NE(worker_start(w), nullptr);
    while (c.count == 0) {
        std::this_thread::yield();  // entry has read the record: freeing it is safe now
    }
    worker_free(w);
}

TEST(Worker, NoThreadToStart) {
    calls c;
    worker *w = worker_create(record_call, &c);
    {
        const no_threads guard;
        EXPECT_EQ(worker_start(w), nullptr);
    }
    EXPECT_EQ(w->handle, nullptr);
    EXPECT_EQ(worker_join(w), 0);  // returns at once
    EXPECT_EQ(c.count, 0);
    worker_free(w);
}

}  // namespace
