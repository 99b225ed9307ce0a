/*
 * Starts one child process and later ends it, with its id kept in pid_. terminate() polls for an
 * exit, sends SIGTERM, polls every 10 ms until the grace is over, then sends SIGKILL and blocks in
 * waitpid. Once the child is reaped pid_ returns to -1, so a later call does not signal a number
 * the system may have reused.
 */
#include "agent/startup/client_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include "platform/dchclient/zoxa_process.h"

ClientProcess::ClientProcess(zox::Clock& clock, std::chrono::milliseconds grace)
    : clock_(clock), grace_(grace) {}

long ClientProcess::start(const char* commandLine) {
  long handle = ZOXA_StartDPprocess(commandLine);
  pid_ = handle > 0 ? static_cast<pid_t>(handle) : -1;
  return handle;
}

bool ClientProcess::reaped(int* error) {
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &status, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  // With WNOHANG a result of 0 means still running: *error stays untouched, so callers tell it
  // from a failure by *error after a false.
  if (rc == pid_) return true;
  if (rc < 0) *error = errno;
  return false;
}

bool ClientProcess::terminate(int* error, bool* killed) {
  int ignored = 0;
  bool unused = false;
  if (error == nullptr) error = &ignored;
  if (killed == nullptr) killed = &unused;
  *error = 0;
  *killed = false;
  if (pid_ <= 0) {
    *error = ESRCH;
    return false;
  }
  if (reaped(error)) {
    pid_ = -1;
    return true;
  }
  if (*error != 0) return false;
  if (::kill(pid_, SIGTERM) != 0) {
    *error = errno;
    return false;
  }
  auto deadline = clock_.now() + grace_;
  for (;;) {
    if (reaped(error)) {
      pid_ = -1;
      return true;
    }
    if (*error != 0) return false;
    if (clock_.now() >= deadline) break;
    clock_.sleepFor(std::chrono::milliseconds(10));
  }
  *killed = true;
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) {
    *error = errno;
    return false;
  }
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &status, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc != pid_) {
    *error = errno;
    return false;
  }
  pid_ = -1;
  return true;
}

bool terminateClientProcessRequested(const char* setting) {
  return setting != nullptr && setting[0] == 'Y';
}
