// Child processes and the process list, in place of the system's process, pipe and process-list
// calls.
//
// runProcess starts a program from an argument vector with posix_spawnp (no shell ever parses
// it), collects its standard output and standard error through two close-on-exec pipes that are
// drained together with poll, so a child that fills one pipe while this process would wait on the
// other never stalls, and waits for its end. The child's standard input is /dev/null, or the given
// text. Nothing here changes process-wide state (signal dispositions, working directory,
// environment); the caller's thread blocks until the child has ended and both pipes are at their
// end. Safe to call from several threads at once.
//
// listProcesses reads the running processes from /proc.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct ProcessOptions {
  // Text for the child's standard input; without it standard input is /dev/null. A child that
  // ends, or closes its input, before reading all of it leaves the rest unread (no error).
  const std::string* input = nullptr;
  // The child's whole environment as "NAME=value" entries; without it the child inherits this
  // process's environment.
  const std::vector<std::string>* environment = nullptr;
};

enum class ProcessOutcome {
  kRan,            // started, ran to its end and was waited for
  kCouldNotStart,  // the program could not be started (missing, not executable, ...)
  kSetupFailed,    // pipes or /dev/null could not be opened; nothing was started
};

struct ProcessResult {
  ProcessOutcome outcome = ProcessOutcome::kSetupFailed;
  // With kRan: the exit status; 128 + the signal number when a signal ended the child; -1 when
  // the end could not be read (waitpid failed).
  int exitCode = -1;
  // With kCouldNotStart or kSetupFailed, or -1 exit code: the errno of the failing call.
  int error = 0;
};

// Runs argv[0] (searched in PATH when it holds no "/") with the arguments argv[1..], unchanged.
// Standard output is appended to *standardOutput and standard error to *standardError; a null
// pointer copies that stream to this process's own standard output or standard error instead.
// An empty argv gives kCouldNotStart with EINVAL.
ProcessResult runProcess(const std::vector<std::string>& argv, std::string* standardOutput,
                         std::string* standardError, const ProcessOptions& options = {});

struct ProcessEntry {
  pid_t pid = 0;
  // The process's command name as the kernel keeps it (the file name it was started from, at
  // most 15 characters); when that is cut, the file name of its executable if it can be read.
  std::string name;
};

// The processes running now. False with *error set to errno when /proc cannot be read; processes
// that end while the list is read are left out.
bool listProcesses(std::vector<ProcessEntry>* processes, int* error);
