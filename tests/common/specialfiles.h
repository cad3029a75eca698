#pragma once

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QString>
#include <QThread>

#include <functional>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Puts something other than a regular file at `path`: "fifo", "dev-zero" (a
// symbolic link to /dev/zero), "folder", or "missing" (nothing).
inline bool makeSpecialFile(const QString& kind, const QString& path)
{
    if (kind == QLatin1String("fifo"))
        return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
    if (kind == QLatin1String("dev-zero"))
        return QFile::link(QStringLiteral("/dev/zero"), path);
    if (kind == QLatin1String("folder"))
        return QDir().mkdir(path);
    return kind == QLatin1String("missing") && !QFile::exists(path);
}

// Runs `work` on a thread and tells whether it returned within a few seconds.
// If not, it is taken to hang in opening the FIFO at `fifo`: a writer opens and
// closes the other end so that the open returns and the thread can end, and
// the test fails instead of hanging.
inline bool returnsDespiteFifo(const QString& fifo, const std::function<void()>& work)
{
    const std::unique_ptr<QThread> thread(QThread::create(work));
    thread->start();
    if (thread->wait(QDeadlineTimer(5000)))
        return true;
    const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0)
        ::close(fd);
    thread->wait();
    return false;
}
