/*
 * Keeps the process-wide task name and sleeper behind one mutex. VEN1_Main stores a name, which
 * VEN1_Info then prefers to the one glibc took from argv[0]. VEN1_SetSleeper stores a function
 * that VEN1_Sleep calls in place of the real sleep.
 */
#include "platform/trace/task.h"

#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

struct TaskState {
  std::mutex mutex;
  std::string taskName;
  bool taskNameSet = false;
  VEN1_Sleeper sleeper;
};

TaskState& taskState() {
  static TaskState* s = new TaskState();  // never destroyed: threads may sleep during exit
  return *s;
}

// The file name of argv[0] as the program was started (glibc keeps it for us).
std::string startedName() {
  const char* name = program_invocation_short_name;
  return name != nullptr ? name : "";
}

}  // namespace

int VEN1_Info(int what, char* buffer, size_t size) {
  if (what == kVen1InfoHostName) {
    if (buffer == nullptr || size == 0) return 1;
    char host[256] = "";
    // One byte less than the array is offered, so the last zero stays even if a long name is cut
    // without a terminator.
    if (gethostname(host, sizeof host - 1) != 0) return 2;
    std::snprintf(buffer, size, "%s", host);
    return 0;
  }
  if (buffer == nullptr || size == 0) return -1;
  if (what != kVen1InfoTaskName) {
    buffer[0] = '\0';
    return -1;
  }
  std::string name;
  {
    TaskState& s = taskState();
    std::lock_guard<std::mutex> hold(s.mutex);
    name = s.taskNameSet ? s.taskName : startedName();
  }
  // The terminator counts: "dacoru_INST1" has 12 characters and needs 13 bytes.
  if (name.size() + 1 > size) {
    buffer[0] = '\0';
    return -1;
  }
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  return 0;
}

int VEN1_Main(int* /*argc*/, char** /*argv*/, const char* taskName) {
  if (taskName != nullptr && *taskName != '\0') {
    TaskState& s = taskState();
    std::lock_guard<std::mutex> hold(s.mutex);
    s.taskName = taskName;
    s.taskNameSet = true;
  }
  return 0;
}

void VEN1_Sleep(unsigned seconds) {
  VEN1_Sleeper sleeper;
  {
    TaskState& s = taskState();
    std::lock_guard<std::mutex> hold(s.mutex);
    sleeper = s.sleeper;
  }
  // Runs on a copy outside the mutex, so a long pause does not block VEN1_Info and a sleeper may
  // itself call VEN1_SetSleeper.
  if (sleeper) {
    sleeper(seconds);
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

void VEN1_SetSleeper(VEN1_Sleeper sleeper) {
  TaskState& s = taskState();
  std::lock_guard<std::mutex> hold(s.mutex);
  s.sleeper = std::move(sleeper);
}
