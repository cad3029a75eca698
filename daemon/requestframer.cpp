/*
 * Finds where each HTTP/1.x request on a byte stream begins and ends, without parsing it fully.
 * feed alternates between two modes: gathering a head into m_head, capped at one byte past the
 * limit, and skipping the bytes of an announced body. The request line is checked as soon as its
 * CR LF arrives. When the blank line arrives, checkHead checks each header line and sets how many
 * body bytes follow and whether the request is a WebSocket handshake. After a completed handshake,
 * feed stops consuming bytes.
 */
#include "daemon/requestframer.h"

#include <QList>
#include <QRegularExpression>

#include <algorithm>

namespace {

// The blank line that ends a head.
constexpr QByteArrayView HeadEnd = "\r\n\r\n";

// A method that is a valid token but not in this list gets 501 rather than 400.
bool knownMethod(QByteArrayView m)
{
    for (QByteArrayView k : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"})
        if (m == k)
            return true;
    return false;
}

// Visible ASCII only: what a request target may hold once percent-encoded.
bool visibleAscii(QByteArrayView text)
{
    // Space, control bytes and everything from 0x7f up are refused; an empty target fails too.
    for (char ch : text)
        if (uchar(ch) <= 0x20 || uchar(ch) >= 0x7f)
            return false;
    return !text.isEmpty();
}

// A field value: anything but control characters (tab allowed).
bool fieldValue(QByteArrayView text)
{
    // Bytes from 0x80 up pass, and an empty value is accepted.
    for (char ch : text)
        if ((uchar(ch) < 0x20 && ch != '\t') || uchar(ch) == 0x7f)
            return false;
    return true;
}

bool token(QByteArrayView text)
{
    static const QByteArrayView separators = "()<>@,;:\\\"/[]?={} \t";
    for (char ch : text)
        if (uchar(ch) <= 0x20 || uchar(ch) >= 0x7f || separators.contains(ch))
            return false;
    return !text.isEmpty();
}

// The request line: "METHOD /target HTTP/1.x".
std::optional<RequestFramer::Refusal> checkRequestLine(QByteArrayView line)
{
    // Splits on single spaces, so "GET  / HTTP/1.1" with two spaces gives four parts and a 400.
    const QList<QByteArray> parts = line.toByteArray().split(' ');
    if (parts.size() != 3 || !token(parts[0]))
        return RequestFramer::Refusal{400, QStringLiteral("malformed request line")};
    if (!knownMethod(parts[0]))
        return RequestFramer::Refusal{501, QStringLiteral("unknown method")};
    if (!parts[1].startsWith('/') || !visibleAscii(parts[1]))
        return RequestFramer::Refusal{400, QStringLiteral("malformed request target")};
    // "HTTP/2.0" is answered 505; a third part not starting with "HTTP/" is answered 400.
    if (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0")
        return RequestFramer::Refusal{parts[2].startsWith("HTTP/") ? 505 : 400,
                                      QStringLiteral("unsupported HTTP version")};
    return std::nullopt;
}

} // namespace

std::optional<RequestFramer::Refusal> RequestFramer::feed(QByteArrayView bytes)
{
    qsizetype pos = 0;
    // Bytes left once a handshake is complete are not consumed; they belong to the WebSocket
    // stream.
    while (pos < bytes.size() && !m_upgraded) {
        if (m_inBody) {
            // Body bytes are only counted down, never kept.
            const qint64 take = std::min<qint64>(m_bodyLeft, bytes.size() - pos);
            m_bodyLeft -= take;
            pos += take;
            if (m_bodyLeft == 0) {
                m_inBody = false;
                ++m_requests;
                m_upgraded = m_upgrade;
            }
            continue;
        }
        // One byte past the limit is enough to know it is broken.
        const qsizetype before = m_head.size();
        // With a limit of 8192 and 8000 bytes already held, at most 193 more are taken.
        const qsizetype room = m_maxHead + 1 - before;
        m_head += bytes.sliced(pos, std::min<qsizetype>(room, bytes.size() - pos));
        // The request line is judged as soon as it is there.
        const qsizetype lineEnd = m_head.indexOf("\r\n");
        // The line is checked only on the feed that completed its CR LF: with "GET / HTTP/1.1\r"
        // held (before 15) and "\n" arriving, lineEnd is 14 and the check runs; on later feeds
        // before exceeds 15 and it is skipped.
        if (lineEnd >= 0 && before <= lineEnd + 1) {
            if (auto refusal = checkRequestLine(QByteArrayView(m_head).first(lineEnd)))
                return refusal;
        }
        // The search starts three bytes back, so a blank line split across pieces is still found,
        // such as "\r\n\r" ending one piece and "\n" starting the next.
        const qsizetype end = m_head.indexOf(HeadEnd, std::max<qsizetype>(0, before - 3));
        // Without a blank line, holding the extra byte means the head is too long. With one, the
        // head must fit, blank line included: with a limit of 100, a blank line found at 97 ends
        // at 101 and is refused.
        if (end < 0 ? m_head.size() > m_maxHead : end + HeadEnd.size() > m_maxHead)
            return Refusal{431, QStringLiteral("request head over %1 bytes").arg(m_maxHead)};
        if (end < 0)
            return std::nullopt;
        // Moves past only the head bytes taken from this piece; the rest, body or next request, is
        // handled on the next turn.
        pos += end + HeadEnd.size() - before;
        // Dropping only the blank line leaves each header line ending in CR LF, which checkHead
        // tests.
        m_head.truncate(end + 2); // every line keeps its CR LF
        if (auto refusal = checkHead())
            return refusal;
        m_head.clear();
        // A request without a body is whole as soon as its head is.
        if (m_bodyLeft > 0) {
            m_inBody = true;
        } else {
            ++m_requests;
            m_upgraded = m_upgrade;
        }
    }
    return std::nullopt;
}

std::optional<RequestFramer::Refusal> RequestFramer::checkHead()
{
    // lines[0] is the request line, already checked, so the loop starts at 1.
    QList<QByteArray> lines = m_head.split('\n');
    // The head ends in LF, so splitting leaves an empty last element.
    lines.removeLast(); // after the last line's LF
    std::optional<qint64> length;
    bool upgrade = false;
    bool connectionUpgrade = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        if (!line.endsWith('\r'))
            return Refusal{400, QStringLiteral("header line without CR LF")};
        line.chop(1);
        const qsizetype colon = line.indexOf(':');
        // A colon at 0 means an empty name; token also refuses "Host :" because a space comes
        // before the colon.
        if (colon <= 0 || !token(QByteArrayView(line).first(colon)) ||
            !fieldValue(QByteArrayView(line).sliced(colon + 1)))
            return Refusal{400, QStringLiteral("malformed header line")};
        const QByteArray name = line.left(colon).toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        // Only a WebSocket handshake leaves HTTP here; any other upgrade is
        // answered as a plain request and the connection stays HTTP.
        if (name == "upgrade")
            upgrade = value.toLower() == "websocket";
        if (name == "connection") {
            // "keep-alive, Upgrade" counts as asking for an upgrade.
            for (const QByteArray& option : value.split(','))
                connectionUpgrade |= option.trimmed().toLower() == "upgrade";
        }
        // Any Transfer-Encoding is refused, so a chunked body is never framed.
        if (name == "transfer-encoding")
            return Refusal{411, QStringLiteral("a body must come with Content-Length")};
        if (name == "content-length") {
            // At most 18 digits keeps the value within qint64; a sign or spaces inside fail the
            // match.
            static const QRegularExpression digits(QStringLiteral("^[0-9]{1,18}$"));
            // A repeated Content-Length passes only with the same number: "5" and "05" both read
            // as 5 and are accepted.
            if (!digits.match(QString::fromLatin1(value)).hasMatch() ||
                (length && *length != value.toLongLong()))
                return Refusal{400, QStringLiteral("malformed Content-Length")};
            length = value.toLongLong();
        }
    }
    // The body limit is checked once every line has been read.
    if (length && *length > m_maxBody)
        return Refusal{413, QStringLiteral("body over %1 bytes").arg(m_maxBody)};
    m_bodyLeft = length.value_or(0);
    // A handshake needs both an Upgrade of websocket and a Connection option of upgrade.
    m_upgrade = upgrade && connectionUpgrade;
    return std::nullopt;
}
