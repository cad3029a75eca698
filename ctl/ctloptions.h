#pragma once

#include <QString>
#include <QStringList>

// What zervalo-ctl is asked to do.
enum class Verb { Status, Get, On, Off, Press, Cycle, BoxReset };

inline constexpr quint16 DefaultBoxPort = 5000;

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

// A channel number 1 to 24 ("5" or "05"), else a label: the line of `labels`
// that equals `text` after trimming blanks on both sides. Returns the index,
// or -1 with *error listing the candidates.
int ResolveChannel(const QString& text, const QStringList& labels, QString* error);

// The verb's name on the command line.
QString VerbName(Verb verb);
