/*
 * Runs and watches the programs being measured. spawn launches a child with posix_spawnp, with
 * stdin on /dev/null, stdout and stderr optionally piped, and environment overrides. Callers then
 * drain its pipe with readAll or readSocatDump and end it with reap, or with stop if it hangs. The
 * other helpers read /proc: findLoopbackPort finds a child's listening port, and cpuNsOf reads its
 * CPU time.
 */
#include "bench/common.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bench {

Child spawn(const QStringList& argv, const QString& cwd, bool pipeOut, ErrorOutput err,
            const QStringList& extraEnv, bool ownSession)
{
    const bool pipeErr = err == ErrorOutput::Pipe;
    std::vector<std::string> args;
    for (const QString& a : argv)
        args.push_back(a.toStdString());
    std::vector<char*> cargs;
    for (auto& a : args)
        cargs.push_back(a.data());
    cargs.push_back(nullptr);

    // The inherited environment is copied, except entries whose key an extraEnv entry also names;
    // the extraEnv entries are then appended, so "QT_QPA_PLATFORM=offscreen" replaces any
    // inherited QT_QPA_PLATFORM.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string key = entry.substr(0, entry.find('='));
        bool overridden = false;
        for (const QString& x : extraEnv)
            overridden |= x.section(u'=', 0, 0).toStdString() == key;
        if (!overridden)
            env.push_back(entry);
    }
    for (const QString& x : extraEnv)
        env.push_back(x.toStdString());
    std::vector<char*> cenv;
    for (auto& e : env)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);
    const std::string dir = cwd.toStdString();

    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    // The pipes are close-on-exec so the child keeps none of their original descriptors; the dup2
    // onto descriptor 1 or 2 gives a copy without that flag, which survives the exec.
    if (pipeOut && ::pipe2(outPipe, O_CLOEXEC) != 0)
        fail("pipe");
    if (pipeErr && ::pipe2(errPipe, O_CLOEXEC) != 0)
        fail("pipe");

    // posix_spawn (vfork underneath) rather than fork: copying this process's
    // page tables would add its own size to every launch being timed.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (pipeOut)
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // When err is neither Pipe nor Discard, no action is added and the child writes to this
    // process's stderr.
    if (pipeErr)
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    else if (err == ErrorOutput::Discard)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (!dir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ownSession)
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int error =
        ::posix_spawnp(&pid, cargs[0], &actions, &attributes, cargs.data(), cenv.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number rather than setting errno, so it is stored in errno
    // before fail is called.
    if (error != 0) {
        errno = error;
        fail(cargs[0]);
    }
    Child c;
    c.pid = pid;
    // The parent closes its write end; otherwise the pipe would never report end-of-file to
    // readAll, which would wait out its timeout.
    if (pipeOut) {
        ::close(outPipe[1]);
        c.out = Fd(outPipe[0]);
    }
    if (pipeErr) {
        ::close(errPipe[1]);
        c.err = Fd(errPipe[0]);
    }
    return c;
}

// Appends everything read from fd to *out. Returns true at end-of-file or on a read error other
// than EINTR, and false only when timeoutMs runs out first. The remaining time is rounded down to
// whole milliseconds, so less than 1 ms left counts as expired.
bool readAll(int fd, std::string* out, int timeoutMs)
{
    const std::int64_t deadline = nowNs() + std::int64_t(timeoutMs) * 1'000'000;
    char buffer[4096];
    for (;;) {
        const std::int64_t left = (deadline - nowNs()) / 1'000'000;
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(left)) <= 0)
            continue; // timed out (checked above) or interrupted
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return true;
        }
        out->append(buffer, std::size_t(n));
    }
}

// Retries waitpid when a signal interrupts it, and returns the exit code or 128 plus the signal
// number, e.g. 143 for a child ended by SIGTERM.
int reap(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void stop(pid_t pid)
{
    // A pid of 0 or -1 would make kill signal a whole process group or every process, so unstarted
    // children are skipped.
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        reap(pid);
    }
}

// Polls every 2 ms until the deadline, and returns 0 if none is found. The /proc net table lists
// every socket in the process's network namespace, so only rows whose inode matches one of the
// process's own socket descriptors are kept.
quint16 findLoopbackPort(pid_t pid, const char* protocol, int timeoutMs)
{
    const bool tcp = std::strcmp(protocol, "tcp") == 0;
    const std::int64_t deadline = nowNs() + std::int64_t(timeoutMs) * 1'000'000;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    while (nowNs() < deadline) {
        std::set<std::string> inodes;
        if (DIR* d = ::opendir(fdDir.c_str())) {
            while (dirent* e = ::readdir(d)) {
                char target[128] = {};
                const std::string path = fdDir + "/" + e->d_name;
                const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
                // A link reads like "socket:[4711]": 8 characters of prefix and 1 closing bracket,
                // so n > 9 ensures at least one digit, and the inode is the n - 9 characters after
                // the prefix.
                if (n > 9 && std::strncmp(target, "socket:[", 8) == 0)
                    inodes.insert(std::string(target + 8, std::size_t(n - 9)));
            }
            ::closedir(d);
        }
        std::ifstream table(std::string("/proc/") + std::to_string(pid) + "/net/" + protocol);
        std::string line;
        std::getline(table, line); // header
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            if (!inodes.count(inode) || local.rfind("0100007F:", 0) != 0)
                continue;
            if (tcp && state != "0A") // LISTEN
                continue;
            // The port is the hex text after the colon, e.g. "1F90" becomes 8080.
            return quint16(std::stoul(local.substr(9), nullptr, 16));
        }
        ::usleep(2000);
    }
    return 0;
}

// Counts the lines of a socat -x dump that start with '>', one per record, and sums their length=
// values. A partial line stays in pending until the rest arrives. Returns on a stall longer than
// the wait, on end-of-file or error, once the chosen count reaches target, or after 120 s.
DumpCount readSocatDump(int fd, Progress& progress, bool countBytes, std::int64_t target,
                        int stallMs)
{
    DumpCount count;
    std::string pending;
    char buffer[1 << 16];
    const std::int64_t deadline = nowNs() + 120'000'000'000;
    while (nowNs() < deadline) {
        // The sender may take a moment to start.
        const int wait = count.records == 0 ? std::max(stallMs, 5000) : stallMs;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, wait) <= 0)
            return count;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return count;
        pending.append(buffer, std::size_t(n));
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = pending.find('\n', start);
            if (end == std::string::npos)
                break;
            if (pending[start] == '>') {
                ++count.records;
                const std::size_t at = pending.find("length=", start);
                if (at != std::string::npos && at < end)
                    count.bytes += std::strtoll(pending.c_str() + at + 7, nullptr, 10);
            }
            start = end + 1;
        }
        pending.erase(0, start);
        progress.set(countBytes ? count.bytes : count.records);
        if ((countBytes ? count.bytes : count.records) >= target)
            return count;
    }
    return count;
}

// Returns -1 when there is no ')', as with a process whose stat cannot be read.
std::int64_t cpuNsOf(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold spaces; the fields after it are fixed.
    const std::size_t close = all.rfind(')');
    if (close == std::string::npos)
        return -1;
    // The text two characters past ')' begins at the state field (field 3); fields 3 to 13 are
    // skipped, and utime and stime (fields 14 and 15) are in clock ticks, e.g. 250 ticks at 100
    // per second give 2.5e9 ns.
    std::istringstream fields(all.substr(close + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) // state .. cmajflt
        fields >> skip;
    long long utime = 0, stime = 0;
    fields >> utime >> stime;
    return (utime + stime) * 1'000'000'000LL / sysconf(_SC_CLK_TCK);
}

} // namespace bench
