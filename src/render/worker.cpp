#include "render/worker.h"

#include <system_error>

worker *worker_create(void (*entry)(void *), void *argument) {
    return new worker{nullptr, entry, argument};
}

std::thread *worker_start(worker *w) {
    try {
        w->handle = new std::thread(worker_thread_entry, w);
    } catch (const std::system_error &) {
        w->handle = nullptr;  // the system has no thread for us; the caller decides
    }
    return w->handle;
}

void worker_thread_entry(worker *w) { w->entry(w->argument); }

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
