// Threads and synchronisation objects of the agent utility library, over platform/threads.
#pragma once

#include <pthread.h>

#include "platform/threads/threads.h"

// Starts `body(argument)` on a new thread, detached when `detached` is non-zero (a joinable
// thread is joined with zeg::joinThread by its creator before what it uses goes away). The
// thread's identity is stored in `*threadId` when it is not null. Returns 0 on success, else the
// error number (EINVAL for a null body). Both shapes of thread function are accepted; their
// results are ignored.
int ZOX0_CreateThread(void* (*body)(void*), void* argument, int detached, pthread_t* threadId);
int ZOX0_CreateThread(int (*body)(void*), void* argument, int detached, pthread_t* threadId);

// zeg mutexes and condition variables are ready once constructed; these calls stand where the
// start-up sequences prepare them and only reject a null object. 0 on success, -1 for null.
int ZOX0_InitializeMutex(zeg::Mutex& mutex);
int ZOX0_InitializeMutex(zeg::Mutex* mutex);
int ZOX0_InitializeCondVar(zeg::CondVar& condition);
int ZOX0_InitializeCondVar(zeg::CondVar* condition);
