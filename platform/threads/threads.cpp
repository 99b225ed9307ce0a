/*
 * Runs a std::function on a pthread by passing a heap-held copy through the void* argument:
 * createThread allocates it and runBody frees it once the body has returned.
 */
#include "platform/threads/threads.h"

#include <memory>

namespace zeg {
namespace {
void* runBody(void* argument) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
  (*body)();
  return nullptr;
}
}  // namespace

int createThread(std::function<void()> body, bool detached, pthread_t* threadId) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  if (detached) pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t id;
  int rc = pthread_create(&id, &attributes, runBody, owned.get());
  pthread_attr_destroy(&attributes);
  // No thread was started, so owned still holds the body and frees it here.
  if (rc != 0) return rc;
  owned.release();  // the thread owns it now
  // Written after the thread has started, so the body must not read *threadId to learn its own id.
  if (threadId != nullptr) *threadId = id;
  return 0;
}

int joinThread(pthread_t threadId) { return pthread_join(threadId, nullptr); }

}  // namespace zeg
