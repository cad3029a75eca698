#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// What zervalod reads from its TOML file. Every value is checked on reading:
// a config that loads is one the service can run with.

struct ListenAddress {
    QHostAddress address;
    quint16 port = 0;
    QString text() const;
};

struct BoxConfig {
    QString name;
    QString address;
    quint16 port = 5000;
    bool tcp = false;
    int channels = 24;
    QString labelsPath;
    // 24 labels, empty where the file has none (or there is no file).
    QStringList labels;
};

enum class Role { Viewer, Operator };

struct TokenConfig {
    QString name;
    Role role = Role::Viewer;
    // SHA-256 of the token's text as printed, 32 bytes.
    QByteArray sha256;
    // The boxes the token may touch; nothing means all.
    std::optional<QStringList> boxes;

    bool mayTouch(const QString& box) const { return !boxes || boxes->contains(box); }
};

struct ServiceConfig {
    QList<ListenAddress> listen;
    QString tlsCert;
    QString tlsKey;
    int pollMs = 5000;
    int timeoutMs = 1000;
    int retries = 2;
    bool publicRead = false;
    QList<BoxConfig> boxes;
    QList<TokenConfig> tokens;

    const BoxConfig* box(const QString& name) const;
    // Whether every listen address is on this machine only.
    bool loopbackOnly() const;
};

// A config that does not load: "FILE:LINE: what is wrong".
struct ConfigError {
    QString file;
    int line = 0;
    QString what;
    QString text() const;
};

// Reads and checks the file. Returns the config, or the first fault with its line.
std::optional<ServiceConfig> ReadConfig(const QString& path, ConfigError* error);
// The same from text already read; `path` names it in errors and anchors
// relative label paths.
std::optional<ServiceConfig> ParseConfig(const QByteArray& text, const QString& path,
                                         ConfigError* error);

// "500ms", "5s", "2m" (whole numbers) as milliseconds; nothing for anything else.
std::optional<qint64> ParseDuration(const QString& text);
// "127.0.0.1:8480" or "[::1]:8480", an address literal and a port 0..65535.
std::optional<ListenAddress> ParseListenAddress(const QString& text);
// The service's exit status for a config it cannot use (sysexits' EX_CONFIG).
inline constexpr int ExitConfig = 78;
