/*
 * Reduces two shapes of C thread function to one callable, which zeg::createThread starts; a
 * failed start is traced and its code returned. The mutex and condition variable calls do no more
 * than check for null.
 */
#include "platform/agentutil/threading.h"

#include <cerrno>

#include "platform/trace/trace.h"

namespace {
int startThread(std::function<void()> body, int detached, pthread_t* threadId) {
  int rc = zeg::createThread(std::move(body), detached != 0, threadId);
  if (rc != 0) LOQ1_TRACE(loq1::kError, "Error: thread creation failed, rc=%d", rc);
  return rc;
}
}  // namespace

int ZOX0_CreateThread(void* (*body)(void*), void* argument, int detached, pthread_t* threadId) {
  if (body == nullptr) return EINVAL;
  // Only the pointer is copied, so what `argument` points to must stay alive until the body is
  // done with it.
  return startThread([body, argument] { body(argument); }, detached, threadId);
}

int ZOX0_CreateThread(int (*body)(void*), void* argument, int detached, pthread_t* threadId) {
  if (body == nullptr) return EINVAL;
  return startThread([body, argument] { body(argument); }, detached, threadId);
}

int ZOX0_InitializeMutex(zeg::Mutex& /*mutex*/) { return 0; }
int ZOX0_InitializeMutex(zeg::Mutex* mutex) { return mutex != nullptr ? 0 : -1; }
int ZOX0_InitializeCondVar(zeg::CondVar& /*condition*/) { return 0; }
int ZOX0_InitializeCondVar(zeg::CondVar* condition) { return condition != nullptr ? 0 : -1; }
