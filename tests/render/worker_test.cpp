// The thread wrapper's contracts: created without a thread, started at once on its argument,
// joined, released; and what each step does when no thread could be had.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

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
    worker_handle handle = worker_start(w);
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
#ifdef _WIN32
    EXPECT_EQ(WaitForSingleObject(w->handle, 0), WAIT_OBJECT_0);  // the thread has ended
#else
    EXPECT_FALSE(w->handle->joinable());
#endif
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
#ifdef _WIN32
    GTEST_SKIP() << "no way to make CreateThread fail from a test";
#else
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
#endif
}

// Every shading thread runs with one x87 control word, whatever the system gave the thread
// (a thread of CreateThread starts with 53-bit precision, the first thread with the C
// runtime's 64-bit): a worker's thread, and the caller running a strip itself, which gets its
// own word back afterwards.
TEST(Worker, ShadingThreadsShareOneX87ControlWord) {
#if !defined(__x86_64__) && !defined(__i386__)
    GTEST_SKIP() << "no x87 unit";
#else
    void (*record_x87)(void *) = [](void *argument) {
        *static_cast<unsigned *>(argument) = worker_x87_control();
    };
    unsigned in_thread = 0;
    worker *w = worker_create(record_x87, &in_thread);
    ASSERT_NE(worker_start(w), nullptr);
    worker_join(w);
    worker_free(w);
    EXPECT_EQ(in_thread, WORKER_X87_CONTROL);

    const unsigned caller = worker_x87_control();
    const unsigned short other = 0x027F;  // 53-bit precision
    __asm__ volatile("fldcw %0" : : "m"(other));
    unsigned here = 0;
    w = worker_create(record_x87, &here);
    worker_run_here(w);
    worker_free(w);
    EXPECT_EQ(here, WORKER_X87_CONTROL);
    EXPECT_EQ(worker_x87_control(), 0x027Fu);
    const unsigned short back = static_cast<unsigned short>(caller);
    __asm__ volatile("fldcw %0" : : "m"(back));
#endif
}

}  // namespace
