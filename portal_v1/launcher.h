// The launcher's thread: starts every orbel, and sees every one of them end, on one event
// loop of its own that lives as long as the daemon. Starting children from one long-lived
// thread is what makes the parent-death signal reliable (the kernel sends it when the
// thread that made the child ends, not the process); watching each process through its
// pidfd on the same loop means a running orbel costs the daemon a descriptor, never a
// thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>

#include "absl/status/statusor.h"
#include "quorutils/file.h"

namespace portal_v1 {

// Everything the child needs, prepared before the fork: after it, only async-signal-safe
// calls are allowed in a process that had many threads.
struct SpawnPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int stdin_fd;
  int output_fd;
  uid_t uid;
  gid_t gid;
};

// A process that has started: its pid, and a handle (its pidfd) that names this process
// only, even after it has ended and been reaped.
struct StartedProcess {
  pid_t pid = -1;
  std::shared_ptr<const quorutils::UniqueFd> handle;
};

// Called once on the launcher's thread after the process has ended and been reaped, with
// its pid and wait status, whatever the end. It runs beside every other process's end and
// the next launch, so it must not block, and it must not start a process itself.
using OnProcessEnd = std::function<void(pid_t pid, int status)>;

// Starts the process of `plan` from the launcher's thread: no supplementary groups, the
// plan's group and user ids, SIGTERM as parent-death signal, no descriptor but the standard
// three. Gives the process once it runs the program, or the error of the step that failed
// in the child. On success `on_end` is kept until the process ends; on failure it is
// destroyed before this returns, so whatever it owns is let go by then.
absl::StatusOr<StartedProcess> StartProcess(const SpawnPlan& plan, OnProcessEnd on_end);

// Sends `signal` to the process of `handle`; false once it has been reaped (a pidfd never
// reaches another process that took the same pid).
bool SignalProcess(const quorutils::UniqueFd& handle, int signal);

}  // namespace portal_v1
