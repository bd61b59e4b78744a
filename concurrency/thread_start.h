// thread_start.h - starting a thread on a small stack.
//
// The platform's default stack is 8 MiB of address space per thread, and
// the C library keeps the stacks of ended threads for reuse only up to
// about 40 MiB in all. Nothing the threads run needs much stack: the codec
// keeps its tables on the heap, and its deepest call (a whole-buffer decode
// with its block decoder on the stack) takes about 40 KiB.
#ifndef MULVEX_CONCURRENCY_THREAD_START_H
#define MULVEX_CONCURRENCY_THREAD_START_H

#include <pthread.h>

namespace mulvex {

// Any thread. Starts a joinable thread running entry(argument) on a small
// stack (the platform's default under sanitizers, which enlarge every
// frame). Throws std::system_error when the thread cannot be created.
pthread_t startThread(void* (*entry)(void*), void* argument);

}  // namespace mulvex

#endif
