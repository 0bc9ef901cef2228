// A small thread wrapper: start a function on one pointer at once, join without time-out,
// release. On Windows a thread of CreateThread, waited for with WaitForSingleObject(INFINITE)
// and released with CloseHandle; elsewhere a std::thread.
#pragma once

#ifndef _WIN32
#include <thread>
#endif

#ifdef _WIN32
using worker_handle = void *;  // the thread's HANDLE
#else
using worker_handle = std::thread *;
#endif

struct worker {
    worker_handle handle;  // null until started, and when the thread could not be created
    void (*entry)(void *);
    void *argument;
};

// A new worker with no thread yet.
worker *worker_create(void (*entry)(void *), void *argument);

// Starts the thread running worker_thread_entry(w); stores and returns its handle, or null
// when the system could not create a thread.
worker_handle worker_start(worker *w);

// The thread's body: sets the x87 control word every shading thread runs with
// (worker_x87_control), then calls entry with argument.
void worker_thread_entry(worker *w);

// The x87 control word of the shading threads: 0x037F, round to nearest, 64-bit precision,
// every exception masked. Some maths functions of the Windows runtime (pow among them) compute
// on the x87 unit, whose precision setting a thread of CreateThread gets from the system
// (53-bit) while the program's first thread gets it from the C runtime (64-bit); each worker
// sets this one value first, so that no pixel depends on which thread traced it. On Linux every
// thread starts with this value already.
constexpr unsigned WORKER_X87_CONTROL = 0x037F;

// The calling thread's x87 control word (x86 only; 0 elsewhere).
unsigned worker_x87_control();

// Runs the worker's entry on the calling thread instead, for a worker whose thread could not
// be started, with the shading threads' x87 control word; the caller's own is restored after.
void worker_run_here(worker *w);

// Waits for the thread to end; returns at once when it never started. Returns 0.
int worker_join(worker *w);

// Releases the handle (detaching a thread that was not joined) and the record.
void worker_free(worker *w);
