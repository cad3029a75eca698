#include "fuzzcheck.h"
#include "link/boxlink.h"
#include "netguard.h"

#include <QAbstractSocket>
#include <QCoreApplication>
#include <QHostAddress>
#include <QMetaObject>
#include <QTcpSocket>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

// Stands in for the system resolver: every answer comes later on the event
// loop, like a real lookup, and is loopback or nothing, chosen by the input.
class FakeResolver final : public HostResolver
{
public:
    explicit FakeResolver(unsigned choices) : m_choices(choices) {}

    void lookup(const QString&, QObject* context, Done done) override
    {
        const unsigned pick = m_choices % 5;
        m_choices /= 5;
        QList<QHostAddress> found;
        switch (pick) {
        case 0:
            break; // not found
        case 1:
            found = {QHostAddress(QHostAddress::LocalHost)};
            break;
        case 2:
            found = {QHostAddress(QHostAddress::LocalHostIPv6)};
            break;
        case 3:
            found = {QHostAddress(), QHostAddress(QHostAddress::LocalHost)};
            break;
        default:
            return; // never answers: the link stays resolving
        }
        QMetaObject::invokeMethod(
            context, [done = std::move(done), found] { done(found); }, Qt::QueuedConnection);
    }

private:
    unsigned m_choices;
};

// A host text is handed to the link only if it cannot lead anywhere but
// loopback: empty (keeps the loopback host set first), a name (reaches only the
// fake resolver), or a loopback literal.
bool isSafeHost(const QString& host)
{
    if (host.isEmpty())
        return true;
    QHostAddress literal;
    if (!literal.setAddress(host))
        return true;
    if (host == u"::1")
        return true;
    return host.startsWith(u"127.") && literal.protocol() == QAbstractSocket::IPv4Protocol &&
           (literal.toIPv4Address() >> 24) == 127;
}

bool isBlank(QChar c)
{
    return c.isSpace();
}

void checkPort(const QString& text)
{
    const quint16 port = ParsePortText(text);
    qsizetype from = 0, to = text.size();
    while (from < to && isBlank(text[from]))
        ++from;
    while (to > from && isBlank(text[to - 1]))
        --to;
    const QStringView t = QStringView(text).mid(from, to - from);
    bool digits = !t.isEmpty();
    long long value = 0;
    for (QChar c : t) {
        if (c < u'0' || c > u'9') {
            digits = false;
            break;
        }
        value = std::min(value * 10 + (c.unicode() - u'0'), 1000000LL);
    }
    if (port != 0) {
        FUZZ_CHECK(digits && value == port, text);
    } else {
        // Rejected: not all digits, outside 1..65535, or longer than five
        // characters (leading zeros included).
        FUZZ_CHECK(!digits || value < 1 || value > 65535 || t.size() > 5, text);
    }
}

QList<QString> fieldsOf(const uint8_t* data, size_t size)
{
    QList<QString> fields;
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i == size || data[i] == 0) {
            fields.append(QString::fromUtf8(reinterpret_cast<const char*>(data + start),
                                            qsizetype(i - start)));
            start = i + 1;
        }
    }
    return fields;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    NetGuard::startApplication("fuzz_linksettings");
    NetGuard::requireInPlace();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Three short setting texts, a few times over; longer inputs add nothing.
    if (size < 1 || size > 1024)
        return -1;
    const unsigned choices = data[0];
    const QList<QString> fields = fieldsOf(data + 1, size - 1);
    for (const QString& f : fields)
        checkPort(f);

    BoxLink link(nullptr, std::make_unique<FakeResolver>(choices));
    // Before anything else, so an empty host text never means the built-in box.
    link.SetRemoteHost(QStringLiteral("127.0.0.1"));
    FUZZ_CHECK(link.RemoteHost() == u"127.0.0.1", QString());

    std::vector<int> errors;
    QObject::connect(&link, &BoxLink::Error,
                     [&errors](int number, const QString&) { errors.push_back(number); });

    const int rounds = (data[0] >> 5) & 3;
    for (qsizetype g = 0; g < fields.size() && g < 4 * 3; g += 3) {
        const QString host = fields.value(g);
        const QString portText = fields.value(g + 1);
        const QString typeText = fields.value(g + 2);
        if (!isSafeHost(host))
            continue;

        const QString oldHost = link.RemoteHost();
        const quint16 oldPort = link.RemotePort();
        const size_t errorsBefore = errors.size();
        ApplyLinkSettings(link, host, portText, typeText);

        const QString shown = host + u'|' + portText + u'|' + typeText;
        FUZZ_CHECK(link.RemoteHost() == (host.isEmpty() ? oldHost : host), shown);
        const quint16 parsed = ParsePortText(portText);
        FUZZ_CHECK(link.RemotePort() == (portText.isEmpty() || !parsed ? oldPort : parsed), shown);
        if (!portText.isEmpty() && !parsed) {
            bool reported = false;
            for (size_t k = errorsBefore; k < errors.size(); ++k)
                reported |= errors[k] == QAbstractSocket::UnsupportedSocketOperationError;
            FUZZ_CHECK(reported, shown);
        }
        FUZZ_CHECK(link.GetProtocol() == (typeText == u"0" ? BoxLink::Tcp : BoxLink::Udp), shown);
        // Nothing is ever sent, so the UDP socket is never opened.
        FUZZ_CHECK(link.LocalPort() == 0, shown);

        for (int r = 0; r < rounds; ++r)
            QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
    return 0;
}
