#pragma once

#include <QStringList>

// The whole program behind zervalod's main(): the command line, the config,
// the service and its signals. Returns the exit status.
int RunDaemon(const QStringList& arguments);
