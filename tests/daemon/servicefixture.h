/*
 * Runs the service inside the test process and reaches it over real loopback sockets, so tests
 * exercise its actual HTTP handling. makeToken, makeBox and baseConfig build the ServiceConfig.
 * boxWithTcp launches a simulator whose ports the service will find free. ServiceFixture starts
 * the service and sends requests through QNetworkAccessManager, and finish turns each reply into
 * an HttpResult. rawExchange, wholeAnswer and statusOf serve tests that write bytes by hand; every
 * wait here spins the event loop instead of blocking it.
 */
#pragma once

// The service in-process on a free loopback port, boxes from the simulator,
// and a small HTTP client on real sockets.

#include "app/settings.h"
#include "daemon/auth.h"
#include "daemon/service.h"
#include "tests/common/loopback.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

// Token texts of the fixture; the config holds their hashes.
inline const QByteArray OperatorToken = "operator-token-for-tests";
inline const QByteArray ViewerToken = "viewer-token-for-tests";
// Its config entry limits it to the box named rack2, so requests it makes for rack1 are expected
// to get 403.
inline const QByteArray Rack2Token = "token-for-rack2-only";

// Only the hash goes into the config: TokenHash yields hex text, and fromHex turns it into raw
// bytes for sha256. boxes stays nullopt unless a list is passed, as it is for the rack2-only
// token.
inline TokenConfig makeToken(const QString& name, Role role, const QByteArray& text,
                             std::optional<QStringList> boxes = std::nullopt)
{
    TokenConfig t;
    t.name = name;
    t.role = role;
    t.sha256 = QByteArray::fromHex(TokenHash(text));
    t.boxes = std::move(boxes);
    return t;
}

// Every box points at 127.0.0.1. The channel count is passed on as given, separately from the
// labels.
inline BoxConfig makeBox(const QString& name, quint16 port, bool tcp = false, int channels = 24,
                         const QStringList& labels = {})
{
    BoxConfig b;
    b.name = name;
    b.address = QStringLiteral("127.0.0.1");
    b.port = port;
    b.tcp = tcp;
    b.channels = channels;
    b.labels = labels;
    // Pads with empty strings so each slot has a label; for example, {"a"} becomes "a" followed by
    // ChannelCount − 1 empty strings.
    while (b.labels.size() < ChannelCount)
        b.labels << QString();
    return b;
}

// A self-signed certificate for localhost and its key, as PEM files in `dir`.
inline bool makeCertificate(const QString& dir, QString* cert, QString* key)
{
    *cert = dir + QStringLiteral("/tls.crt");
    *key = dir + QStringLiteral("/tls.key");
    // waitForFinished also returns false when openssl cannot be started, so a missing binary
    // reports failure instead of hanging. -nodes leaves the key unencrypted, and a one-day
    // validity covers one run.
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                   "-days", "1", "-subj", "/CN=localhost", "-keyout", *key, "-out", *cert});
    return openssl.waitForFinished(30000) && openssl.exitCode() == 0;
}

// A config listening on a free loopback port with the three tokens.
inline ServiceConfig baseConfig(int pollMs = 0, int timeoutMs = 300)
{
    // Port 0 lets the OS choose; ServiceFixture reads the real port back from the service. With
    // retries = 1, contradictedAndSilent expects a send plus one resend.
    ServiceConfig c;
    c.listen = {ListenAddress{kLoopback, 0}};
    c.pollMs = pollMs;
    c.timeoutMs = timeoutMs;
    c.retries = 1;
    c.tokens = {makeToken(QStringLiteral("ops"), Role::Operator, OperatorToken),
                makeToken(QStringLiteral("watcher"), Role::Viewer, ViewerToken),
                makeToken(QStringLiteral("rack2-ops"), Role::Operator, Rack2Token,
                          QStringList{QStringLiteral("rack2")})};
    return c;
}

// The simulator on a base port of its own choosing whose TCP ports (UDP + 2 ..
// + 6) are where the service looks for them.
inline std::unique_ptr<SimulatedBox> boxWithTcp(const QStringList& options = {})
{
    // Up to 20 tries. The OS picks a free UDP port, which is released and taken as the simulator's
    // base. Then each TCP port in the offset range is test-bound, and each QTcpServer closes at
    // the end of its iteration, so the ports are free again when the simulator starts.
    for (int attempt = 0; attempt < 20; ++attempt) {
        QUdpSocket probe;
        probe.bind(kLoopback, 0);
        const quint16 base = probe.localPort();
        probe.close();
        // Bases too close to 65535 are skipped, since the seven-port run would not fit.
        if (base > 65535 - 7)
            continue;
        bool free = true;
        for (int i = TcpPortOffset; i < TcpPortOffset + TcpPortCount && free; ++i) {
            QTcpServer s;
            free = s.listen(kLoopback, quint16(base + i));
        }
        if (free)
            return std::make_unique<SimulatedBox>(
                QStringList{QStringLiteral("--port"), QString::number(base)} + options);
    }
    // qFatal aborts the whole test run, not only the current test.
    qFatal("no free run of seven loopback ports");
}

// status stays 0 when the reply carries no HTTP status, as after a failed connection. json is an
// empty object whenever the body is not a JSON object.
struct HttpResult {
    int status = 0;
    QByteArray body;
    QJsonObject json;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    // finish stores names lowercased, so the lookup lowercases too: "Retry-After" and
    // "retry-after" find the same entry.
    QByteArray header(const QByteArray& name) const { return headers.value(name.toLower()); }
    QHash<QByteArray, QByteArray> headers;
};

// Owns the running service and the client used against it. The service listens from construction
// until the fixture is destroyed.
class ServiceFixture
{
public:
    explicit ServiceFixture(const ServiceConfig& config, const ConnectionLimits& limits = {})
    {
        service.setLimits(limits);
        QString error;
        // A failed start aborts the run, printing the service's error text.
        if (!service.start(config, &error))
            qFatal("the service did not start: %s", qPrintable(error));
        // Only the first listening port is used; baseConfig gives a single listen address.
        port = service.ports().value(0);
    }

    QUrl url(const QString& path) const
    {
        // path is appended as is, so it must begin with '/' and may carry a query such as
        // ?after=0&limit=5.
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path));
    }

    // One request; waits for the whole answer.
    HttpResult call(const QByteArray& method, const QString& path, const QByteArray& token = {},
                    const QByteArray& body = {}, int waitMs = 15000)
    {
        QNetworkRequest r(url(path));
        // An empty token sends no Authorization header at all. This is what separates the no-token
        // cases from the wrong-token ones.
        if (!token.isEmpty())
            r.setRawHeader("Authorization", "Bearer " + token);
        if (!body.isEmpty())
            r.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        // sendCustomRequest takes any verb, so PUT, DELETE and POST all go the same way.
        QNetworkReply* reply = m_http.sendCustomRequest(r, method, body);
        return finish(reply, waitMs);
    }

    HttpResult finish(QNetworkReply* reply, int waitMs = 15000)
    {
        // A finished reply is read at once. Otherwise the code waits for finished; on timeout it
        // only warns and reads whatever has arrived, which leaves status 0 if no head came.
        if (!reply->isFinished()) {
            QSignalSpy done(reply, &QNetworkReply::finished);
            if (!done.wait(waitMs))
                qWarning("no answer within %d ms", waitMs);
        }
        HttpResult out;
        out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        out.body = reply->readAll();
        out.error = reply->error();
        out.json = QJsonDocument::fromJson(out.body).object();
        // Names are lowercased, and a repeated header is joined with ", ". For example, two
        // headers with values a and b end up as "a, b" under one key.
        for (const auto& [name, value] : reply->rawHeaderPairs())
            out.headers.insert(name.toLower(),
                               out.headers.contains(name.toLower())
                                   ? out.headers.value(name.toLower()) + ", " + value
                                   : value);
        // deleteLater frees the reply on a later event-loop pass, after its bytes have been copied
        // out.
        reply->deleteLater();
        return out;
    }

    // Exposes the client for requests that call cannot build, such as the HTTPS one in the TLS
    // test.
    QNetworkAccessManager& http() { return m_http; }

    // Public so tests can query the service directly, for example box(name)->isUp().
    Service service;
    quint16 port = 0;

private:
    QNetworkAccessManager m_http;
};

// Whether `got` holds a whole answer: its head and as much body as it announces.
inline bool wholeAnswer(const QByteArray& got)
{
    // Worked example: in "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}" the blank line starts at
    // index 34, so the answer is whole once size reaches 34 + 4 + 2 = 40. An answer without
    // Content-Length never counts as whole.
    const qsizetype end = got.indexOf("\r\n\r\n");
    if (end < 0)
        return false;
    const auto m = QRegularExpression(QStringLiteral("Content-Length: (\\d+)"),
                                      QRegularExpression::CaseInsensitiveOption)
                       .match(QString::fromLatin1(got.left(end)));
    return m.hasMatch() && got.size() >= end + 4 + m.captured(1).toLongLong();
}

// Bytes straight onto a connection: what comes back before it closes (or
// within waitMs). Waits on the event loop, where the service under test runs.
inline QByteArray rawExchange(quint16 port, const QByteArray& bytes, int waitMs = 5000)
{
    // One timer bounds both the connect wait and the read loop, so waitMs is the whole budget. If
    // nothing answers in time, the result is empty and statusOf gives 0.
    QTcpSocket s;
    s.connectToHost(kLoopback, port);
    QElapsedTimer t;
    t.start();
    while (s.state() != QAbstractSocket::ConnectedState && t.elapsed() < waitMs)
        QTest::qWait(2);
    s.write(bytes);
    QByteArray got;
    // Stops on a whole answer, on the peer closing, or on timeout. The final readAll picks up
    // bytes that arrived along with the close.
    while (t.elapsed() < waitMs && !wholeAnswer(got)) {
        QTest::qWait(2);
        got += s.readAll();
        if (s.state() == QAbstractSocket::UnconnectedState)
            break;
    }
    return got + s.readAll();
}

// "HTTP/1.1 413 ..." -> 413; 0 when nothing came.
inline int statusOf(const QByteArray& response)
{
    // Worked example: "HTTP/1.1 413 Payload Too Large" starts with the nine bytes "HTTP/1.1 ", so
    // mid(9, 3) is "413". An empty response, or anything not starting with an HTTP/1.x status
    // line, gives 0.
    if (!response.startsWith("HTTP/1."))
        return 0;
    return response.mid(9, 3).toInt();
}
