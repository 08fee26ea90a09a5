#pragma once

#include <QProcess>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

// Ties a process the test starts to the test's own life: when the test ends in any way (a
// failure, a crash, a timeout, kill -9), the system sends the child `signal`, so nothing the
// test started is left running.
inline void dieWithTest(QProcess &process, int signal = SIGKILL)
{
    const pid_t test = ::getpid();
    process.setChildProcessModifier([test, signal] {
        ::prctl(PR_SET_PDEATHSIG, signal);
        if (::getppid() != test) // the test was gone before the line above
            ::_exit(1);
    });
}
