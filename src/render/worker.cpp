#include "render/worker.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <system_error>
#endif

worker *worker_create(void (*entry)(void *), void *argument) {
    return new worker{nullptr, entry, argument};
}

// Loads the control word into the x87 unit; nothing on processors without one.
static void worker_x87_setup([[maybe_unused]] unsigned value) {
#if defined(__x86_64__) || defined(__i386__)
    const unsigned short control = static_cast<unsigned short>(value);
    __asm__ volatile("fldcw %0" : : "m"(control));
#endif
}

unsigned worker_x87_control() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned short control = 0;
    __asm__ volatile("fnstcw %0" : "=m"(control));
    return control;
#else
    return 0;
#endif
}

void worker_thread_entry(worker *w) {
    worker_x87_setup(WORKER_X87_CONTROL);
    w->entry(w->argument);
}

void worker_run_here(worker *w) {
    const unsigned caller = worker_x87_control();
    worker_thread_entry(w);
    worker_x87_setup(caller);
}

#ifdef _WIN32

static DWORD WINAPI worker_thread_start(LPVOID parameter) {
    worker_thread_entry(static_cast<worker *>(parameter));
    return 0;
}

worker_handle worker_start(worker *w) {
    // Runs at once (no creation flags), default stack, no identifier wanted; null on failure.
    w->handle = CreateThread(nullptr, 0, worker_thread_start, w, 0, nullptr);
    return w->handle;
}

int worker_join(worker *w) {
    if (w->handle != nullptr) {
        WaitForSingleObject(w->handle, INFINITE);
    }
    return 0;
}

void worker_free(worker *w) {
    if (w->handle != nullptr) {
        CloseHandle(w->handle);  // a thread not joined runs on by itself
    }
    delete w;
}

#else

worker_handle worker_start(worker *w) {
    try {
        w->handle = new std::thread(worker_thread_entry, w);
    } catch (const std::system_error &) {
        w->handle = nullptr;  // the system has no thread for us; the caller decides
    }
    return w->handle;
}

int worker_join(worker *w) {
    if (w->handle != nullptr && w->handle->joinable()) {
        w->handle->join();
    }
    return 0;
}

void worker_free(worker *w) {
    if (w->handle != nullptr) {
        if (w->handle->joinable()) {
            w->handle->detach();  // never join implicitly: a std::thread would terminate
        }
        delete w->handle;
    }
    delete w;
}

#endif
