#pragma once

#include "daemon/config.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QString>

#include <deque>

// Who a request comes from, by its Authorization header: "Bearer TOKEN", or
// Basic with the token as the password (any user name: that is how a URL's
// user:password part carries it). The token's SHA-256 is compared with every
// configured hash in constant time. Nothing when the header holds no known token.
const TokenConfig* FindToken(const QList<TokenConfig>& tokens, const QByteArray& authorization);

// 32 bytes from the system's random source, URL-safe base64 without padding.
QByteArray NewToken();
// The lower-case hex SHA-256 of the token's text, as the config holds it.
QByteArray TokenHash(const QByteArray& token);

// Failed logins by client address. Ten within a minute lock the address out
// for a minute, good tokens included. Remembers a bounded number of addresses.
class Lockout
{
public:
    static constexpr int MaxFailures = 10;
    static constexpr qint64 WindowMs = 60000;
    static constexpr qint64 LockMs = 60000;
    static constexpr qsizetype MaxAddresses = 4096;

    Lockout() { m_clock.start(); }

    // Seconds until the address may try again; 0 when it may now.
    int lockedFor(const QString& address) const;
    void failed(const QString& address);

private:
    struct Record {
        std::deque<qint64> failures;
        qint64 lockedUntil = 0;
    };
    QHash<QString, Record> m_records;
    QElapsedTimer m_clock;
};
