/*
 * Sets the application name and version for Qt, then hands the arguments to RunDaemon and returns
 * its exit status.
 */
#include "daemon/daemon.h"

#include <QCoreApplication>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zervalod"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ZERVALO_VERSION));
    return RunDaemon(QCoreApplication::arguments());
}
