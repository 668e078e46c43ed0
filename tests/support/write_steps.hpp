#pragma once
// Runs an operation in a child process and stops it at its N-th write step: every system call
// that changes a file (open for writing, write, sync, truncate, rename, unlink, mkdir). At that
// step the child is killed with SIGKILL, or the call fails with a chosen errno (a full disk,
// a read-only folder) and the child goes on. Steps are counted with ptrace, so the code under
// test needs no seams; only the calling thread of the child is traced.
//
//   for (int step = 1;; ++step) {
//       auto r = test::run_to_write_step([&] { return write_it() ? 0 : 1; }, step, {});
//       check_files();
//       if (r.completed) break;  // the operation made fewer than `step` write steps
//   }

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>

namespace morrowdesk::test {

struct WriteStepOutcome {
    bool completed = false;  // the operation ran to its end without reaching the step
    bool killed = false;     // killed at the step
    bool injected = false;   // the step's call failed with the injected errno
    int exit_code = -1;      // the child's own exit code, when it exited
    int steps_seen = 0;
};

struct WriteStepFault {
    std::optional<int> fail_with;  // errno for the step's call; none: SIGKILL at the step
};

inline bool is_write_step(const user_regs_struct& regs) {
    const long nr = static_cast<long>(regs.orig_rax);
    const auto fd = static_cast<long>(regs.rdi);
    switch (nr) {
        case SYS_write:
        case SYS_pwrite64:
        case SYS_writev:
        case SYS_pwritev:
        case SYS_fsync:
        case SYS_fdatasync:
        case SYS_ftruncate:
        case SYS_fallocate:
            return fd > 2;  // not the test's own output
        case SYS_openat:
            return (regs.rdx & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
        case SYS_open:
        case SYS_creat:
            return nr == SYS_creat || (regs.rsi & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
        case SYS_rename:
        case SYS_renameat:
        case SYS_renameat2:
        case SYS_unlink:
        case SYS_unlinkat:
        case SYS_truncate:
        case SYS_mkdir:
        case SYS_mkdirat:
        case SYS_copy_file_range:
            return true;
        default:
            return false;
    }
}

// `operation` runs in the child and returns its exit code. `step` counts from 1.
inline WriteStepOutcome run_to_write_step(const std::function<int()>& operation, int step,
                                          WriteStepFault fault) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::raise(SIGSTOP);
        const int code = operation();
        std::fflush(nullptr);
        ::_exit(code);
    }
    WriteStepOutcome out;
    int status = 0;
    ::waitpid(child, &status, 0);  // the SIGSTOP above
    ::ptrace(PTRACE_SETOPTIONS, child, nullptr,
             reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    bool in_call = false;
    bool fail_this_call = false;
    int deliver = 0;
    for (;;) {
        ::ptrace(PTRACE_SYSCALL, child, nullptr,
                 reinterpret_cast<void*>(static_cast<long>(deliver)));
        deliver = 0;
        if (::waitpid(child, &status, 0) < 0) break;
        if (WIFEXITED(status)) {
            out.exit_code = WEXITSTATUS(status);
            out.completed = !out.killed && !out.injected && out.steps_seen < step;
            return out;
        }
        if (WIFSIGNALED(status)) {
            out.killed = WTERMSIG(status) == SIGKILL && out.steps_seen == step;
            return out;
        }
        if (!WIFSTOPPED(status)) continue;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            deliver = WSTOPSIG(status);  // an ordinary signal of the child's: pass it on
            continue;
        }
        user_regs_struct regs{};
        ::ptrace(PTRACE_GETREGS, child, nullptr, &regs);
        if (!in_call) {
            in_call = true;
            if (is_write_step(regs) && ++out.steps_seen == step) {
                if (!fault.fail_with) {
                    ::kill(child, SIGKILL);
                    ::waitpid(child, &status, 0);
                    out.killed = true;
                    return out;
                }
                // Skip the call (an invalid number) and set its result on the way out.
                regs.orig_rax = static_cast<unsigned long long>(-1);
                ::ptrace(PTRACE_SETREGS, child, nullptr, &regs);
                fail_this_call = true;
                out.injected = true;
            }
        } else {
            in_call = false;
            if (fail_this_call) {
                regs.rax =
                    static_cast<unsigned long long>(-static_cast<long long>(*fault.fail_with));
                ::ptrace(PTRACE_SETREGS, child, nullptr, &regs);
                fail_this_call = false;
            }
        }
    }
    return out;
}

}  // namespace morrowdesk::test
