// A small thread wrapper: start a function on one pointer at once, join without time-out,
// release. Built on std::thread.
#pragma once

#include <thread>

struct worker {
    std::thread *handle;  // null until started, and when the thread could not be created
    void (*entry)(void *);
    void *argument;
};

// A new worker with no thread yet.
worker *worker_create(void (*entry)(void *), void *argument);

// Starts the thread running worker_thread_entry(w); stores and returns its handle, or null
// when the system could not create a thread.
std::thread *worker_start(worker *w);

// The thread's body: calls entry with argument.
void worker_thread_entry(worker *w);

// Waits for the thread to end; returns at once when it never started. Returns 0.
int worker_join(worker *w);

// Releases the handle (detaching a thread that was not joined) and the record.
void worker_free(worker *w);
