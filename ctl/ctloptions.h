#pragma once

#include "app/labels.h"
#include "app/settings.h"
#include "link/confirmedexchange.h"

#include <QString>
#include <QStringList>

struct CtlRequest {
    Verb verb = Verb::Status;
    // Channel index 0..23; -1 for the verbs that take no channel.
    int index = -1;
    // The box as given, for messages; host without brackets, and its port.
    QString box;
    QString host;
    quint16 port = DefaultBoxPort;
    bool tcp = false;
    // Read as the panel reads its channel count box.
    QString channelCountText = QStringLiteral("24");
    int timeoutMs = 1000;
    int retries = 2;
    int offMs = 2000;
    // 24 labels, empty where the label file has none (or there is no file).
    QStringList labels;
    bool json = false;
};

struct ParsedCommandLine {
    enum Kind { Run, Help, Version, UsageError };
    Kind kind = UsageError;
    CtlRequest request;
    // The help text, or what was wrong.
    QString text;
};

// Reads the arguments (program name first). `environmentBox` is $ZERVALO_BOX,
// used when no --box is given. Label files are read from `workingFolder`
// unless --labels names one; only when a channel is named by label, or the
// output shows labels.
ParsedCommandLine ParseCtlArguments(const QStringList& arguments, const QString& environmentBox,
                                    const QString& workingFolder = QStringLiteral("."));

// "HOST", "HOST:PORT", "[V6]" or "[V6]:PORT"; a bare IPv6 address takes the
// default port. Returns false with *error set for an empty host or a bad port.
bool ParseBoxAddress(const QString& text, QString* host, quint16* port, QString* error);


// The verb's name on the command line.
QString VerbName(Verb verb);
