/*
 * Reads the service's TOML config into a ServiceConfig, checks every value, and turns the first
 * problem into a ConfigError that carries a line number. ReadConfig opens the file, caps its size
 * and hands the bytes to ParseConfig. ParseConfig parses the TOML, rejects unknown top-level keys,
 * then runs readServer, readBoxes and readTokens in that order; tokens must come after boxes
 * because their box lists are checked against boxes already read. Each table is read through a
 * Table, which records the keys it took so that noOthers can reject the rest. Problems are thrown
 * as Fault and caught in one place, ParseConfig.
 */
#include "daemon/config.h"

#include "app/channel.h"
#include "app/labels.h"
#include "app/regularfile.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <toml++/toml.h>

#include <functional>
#include <string>

namespace {

// Largest config read: far beyond any real one, small enough to never matter.
constexpr qint64 MaxConfigBytes = 1024 * 1024;

// A problem and the source line it points at. The readers throw it, and only ParseConfig catches
// it, copying it into the ConfigError.
struct Fault {
    int line;
    QString what;
};

// Converts a toml++ string view using its explicit length, so the view does not need a terminating
// null.
QString qs(std::string_view s)
{
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

// The line where the node starts, as toml++ recorded it while parsing.
int lineOf(const toml::node& n)
{
    return int(n.source().begin.line);
}

// The reader of one table: takes known keys and reports the rest.
class Table
{
public:
    // Holds a reference to the parsed table, so it must not outlive the root in ParseConfig.
    // m_where is appended to key names in messages, as in "port in [[box]]".
    Table(const toml::table& t, QString where) : m_t(t), m_where(std::move(where)) {}

    // Marks the key as known before the lookup, so an absent key also counts as taken. Returns
    // null when the key is absent.
    const toml::node* take(const char* key)
    {
        m_known.insert(QString::fromLatin1(key));
        return m_t.get(key);
    }

    // An absent key gives the fallback and sets *present to false. A key that is present but of
    // another type throws instead of falling back. The present flag lets callers tell an absent
    // key from an empty string.
    QString string(const char* key, const QString& fallback, bool* present = nullptr)
    {
        const toml::node* n = take(key);
        if (present)
            *present = n != nullptr;
        if (!n)
            return fallback;
        if (!n->is_string())
            throw Fault{lineOf(*n), QStringLiteral("%1 must be a string").arg(name(key))};
        return qs(n->as_string()->get());
    }

    // Returns nullopt when the key is absent. A float such as 5.0 is not an integer and throws.
    std::optional<qint64> integer(const char* key)
    {
        const toml::node* n = take(key);
        if (!n)
            return std::nullopt;
        if (!n->is_integer())
            throw Fault{lineOf(*n), QStringLiteral("%1 must be a whole number").arg(name(key))};
        return n->as_integer()->get();
    }

    // Unlike string(), present must not be null here. An empty array gives present true and an
    // empty list, and callers decide whether that is allowed.
    QStringList strings(const char* key, bool* present)
    {
        const toml::node* n = take(key);
        *present = n != nullptr;
        QStringList out;
        if (!n)
            return out;
        const toml::array* a = n->as_array();
        if (!a)
            throw Fault{lineOf(*n), QStringLiteral("%1 must be a list of strings").arg(name(key))};
        // The first element that is not a string throws, with that element's own line.
        for (const toml::node& e : *a) {
            if (!e.is_string())
                throw Fault{lineOf(e), QStringLiteral("%1 must be a list of strings").arg(name(key))};
            out << qs(e.as_string()->get());
        }
        return out;
    }

    // Gives the line of the key's value, or the table's start line when the key is absent, so
    // faults about missing keys point at the table header. It does not mark the key as known.
    int line(const char* key) const
    {
        const toml::node* n = m_t.get(key);
        return n ? lineOf(*n) : int(m_t.source().begin.line);
    }

    // After every key was taken: anything else is a typo or a key of another version.
    void noOthers() const
    {
        // Must run after the last take() for this table; otherwise keys read later would be
        // reported as unknown.
        for (auto&& [key, value] : m_t) {
            if (!m_known.contains(qs(key.str())))
                throw Fault{int(key.source().begin.line),
                            QStringLiteral("unknown key \"%1\"%2").arg(qs(key.str()), m_where)};
        }
    }

    QString name(const char* key) const { return QString::fromLatin1(key) + m_where; }

private:
    const toml::table& m_t;
    QString m_where;
    QSet<QString> m_known;
};

// Returns the fallback when the key is absent. When it is present, ParseDuration converts it, so
// "2m" gives 120000. A string that does not parse throws, with the key's line.
qint64 duration(Table& t, const char* key, qint64 fallback)
{
    bool present = false;
    const QString text = t.string(key, {}, &present);
    if (!present)
        return fallback;
    const auto ms = ParseDuration(text);
    if (!ms)
        throw Fault{t.line(key), QStringLiteral("%1: \"%2\" is not a duration such as 500ms, 5s "
                                                "or 2m")
                                     .arg(t.name(key), text)};
    return *ms;
}

// The bounds are inclusive. For example, retries = 11 checked against 0 to 10 throws "retries in
// [server] must be 0 to 10".
qint64 bounded(Table& t, const char* key, qint64 fallback, qint64 low, qint64 high)
{
    const auto v = t.integer(key);
    if (!v)
        return fallback;
    if (*v < low || *v > high)
        throw Fault{t.line(key),
                    QStringLiteral("%1 must be %2 to %3").arg(t.name(key)).arg(low).arg(high)};
    return *v;
}

// Returns the array of [[key]] tables, or null when the key is absent. A plain [key] table, or key
// = [...] holding values other than tables, throws.
const toml::array* tablesOf(const toml::table& root, const char* key)
{
    const toml::node* n = root.get(key);
    if (!n)
        return nullptr;
    const toml::array* a = n->as_array();
    if (!a || !a->is_array_of_tables())
        throw Fault{lineOf(*n), QStringLiteral("%1 must be written as [[%1]] tables")
                                    .arg(QString::fromLatin1(key))};
    return a;
}

void readServer(const toml::table& root, ServiceConfig& c)
{
    const toml::node* n = root.get("server");
    if (!n) {
        c.listen = {*ParseListenAddress(QStringLiteral("127.0.0.1:8480"))};
        return;
    }
    if (!n->is_table())
        throw Fault{lineOf(*n), QStringLiteral("server must be a [server] table")};
    Table t(*n->as_table(), QStringLiteral(" in [server]"));
    bool listenGiven = false;
    const QStringList listen = t.strings("listen", &listenGiven);
    // An absent listen key gets the same default address. An empty list is refused on the next
    // line rather than meaning "nowhere".
    if (!listenGiven)
        c.listen = {*ParseListenAddress(QStringLiteral("127.0.0.1:8480"))};
    if (listenGiven && listen.isEmpty())
        throw Fault{t.line("listen"), QStringLiteral("listen needs at least one address")};
    for (const QString& text : listen) {
        const auto a = ParseListenAddress(text);
        if (!a)
            throw Fault{t.line("listen"),
                        QStringLiteral("listen: \"%1\" is not ADDRESS:PORT or [V6]:PORT").arg(text)};
        c.listen << *a;
    }
    c.tlsCert = t.string("tls_cert", {});
    c.tlsKey = t.string("tls_key", {});
    // Both keys or neither. If only tls_cert is given, the fault points at tls_key's line, which
    // is the table's own line because tls_key is absent.
    if (c.tlsCert.isEmpty() != c.tlsKey.isEmpty())
        throw Fault{t.line(c.tlsCert.isEmpty() ? "tls_key" : "tls_cert"),
                    QStringLiteral("tls_cert and tls_key go together")};
    // Each given path must open as a regular file at load time. These paths are passed as written,
    // unlike label paths, which are joined to the config's folder.
    for (const auto& [key, path] : {std::pair{"tls_cert", c.tlsCert}, std::pair{"tls_key", c.tlsKey}}) {
        if (!path.isEmpty() && !OpenRegularFile(path))
            throw Fault{t.line(key), QStringLiteral("%1: cannot read \"%2\"").arg(t.name(key), path)};
    }
    // Absent keys keep the defaults of 5000 ms for poll and 1000 ms for timeout. The ranges are
    // checked after the values are read.
    c.pollMs = int(duration(t, "poll", c.pollMs));
    c.timeoutMs = int(duration(t, "timeout", c.timeoutMs));
    if (c.timeoutMs < 1 || c.timeoutMs > 600000)
        throw Fault{t.line("timeout"), QStringLiteral("timeout must be 1ms to 10m")};
    if (c.pollMs > 24 * 3600 * 1000)
        throw Fault{t.line("poll"), QStringLiteral("poll must be at most 1440m")};
    c.retries = int(bounded(t, "retries", c.retries, 0, 10));
    // public_read is optional. take() marks it as known even when it is absent, so noOthers
    // accepts it.
    if (const toml::node* p = t.take("public_read")) {
        if (!p->is_boolean())
            throw Fault{lineOf(*p), QStringLiteral("public_read must be true or false")};
        c.publicRead = p->as_boolean()->get();
    }
    t.noOthers();
}

// path is used only to find the folder that relative label paths are resolved against.
void readBoxes(const toml::table& root, const QString& path, ServiceConfig& c)
{
    const toml::array* boxes = tablesOf(root, "box");
    if (!boxes)
        return;
    static const QRegularExpression nameRule(QStringLiteral("^[a-z0-9_-]{1,32}$"));
    const QDir folder = QFileInfo(path).absoluteDir();
    for (const toml::node& n : *boxes) {
        // Dereferencing the result of as_table is backed by tablesOf, which checked that every
        // element is a table.
        Table t(*n.as_table(), QStringLiteral(" in [[box]]"));
        BoxConfig b;
        // A missing name becomes the empty string, which fails the rule, so a box name is
        // effectively required.
        b.name = t.string("name", {});
        if (!nameRule.match(b.name).hasMatch())
            throw Fault{t.line("name"), QStringLiteral("box name \"%1\" must be 1 to 32 of a-z, "
                                                       "0-9, _ and -")
                                            .arg(b.name)};
        // c.box searches the boxes already appended, so this check depends on each box being
        // appended at the end of the loop.
        if (c.box(b.name))
            throw Fault{t.line("name"), QStringLiteral("box name \"%1\" is used twice").arg(b.name)};
        b.address = t.string("address", {});
        // A missing address is empty and so gives a null QHostAddress, which means the address is
        // required. Host names are refused; only literals are accepted.
        if (QHostAddress(b.address).isNull())
            throw Fault{t.line("address"),
                        QStringLiteral("box \"%1\": address \"%2\" is not an IP address")
                            .arg(b.name, b.address)};
        b.port = quint16(bounded(t, "port", b.port, 1, 65535 - 6));
        const QString transport = t.string("transport", QStringLiteral("udp"));
        if (transport != u"udp" && transport != u"tcp")
            throw Fault{t.line("transport"),
                        QStringLiteral("box \"%1\": transport must be \"udp\" or \"tcp\"").arg(b.name)};
        b.tcp = transport == u"tcp";
        b.channels = int(bounded(t, "channels", b.channels, 1, 99));
        b.labelsPath = t.string("labels", {});
        if (!b.labelsPath.isEmpty()) {
            // A relative labels path is joined to the config's folder, so "hall.txt" next to
            // /etc/zervalo/zervalod.toml becomes /etc/zervalo/hall.txt. An absolute path is used
            // unchanged.
            const QString file = folder.filePath(b.labelsPath);
            if (!OpenRegularFile(file))
                throw Fault{t.line("labels"),
                            QStringLiteral("box \"%1\": cannot read the label file \"%2\"")
                                .arg(b.name, file)};
            b.labels = ReadLabels(file);
        }
        // Pads the list to ChannelCount with empty strings. A longer list is not cut.
        while (b.labels.size() < ChannelCount)
            b.labels << QString();
        t.noOthers();
        c.boxes << b;
    }
}

// Must run after readBoxes, because a token's box list is checked against c.boxes.
void readTokens(const toml::table& root, ServiceConfig& c)
{
    const toml::array* tokens = tablesOf(root, "token");
    if (!tokens)
        return;
    static const QRegularExpression hexRule(QStringLiteral("^[0-9a-fA-F]{64}$"));
    QSet<QString> names;
    for (const toml::node& n : *tokens) {
        Table t(*n.as_table(), QStringLiteral(" in [[token]]"));
        TokenConfig k;
        k.name = t.string("name", {});
        // The same name rules appear in the --new-token check in daemon.cpp.
        if (k.name.isEmpty() || k.name.size() > 64 || k.name == u"outside")
            throw Fault{t.line("name"), QStringLiteral("a token needs a name of 1 to 64 characters, "
                                                       "not \"outside\"")};
        if (names.contains(k.name))
            throw Fault{t.line("name"), QStringLiteral("token name \"%1\" is used twice").arg(k.name)};
        names.insert(k.name);
        // A missing role reads as empty and fails this check, so role is required.
        const QString role = t.string("role", {});
        if (role != u"viewer" && role != u"operator")
            throw Fault{t.line("role"), QStringLiteral("token \"%1\": role must be \"viewer\" or "
                                                       "\"operator\"")
                                            .arg(k.name)};
        k.role = role == u"operator" ? Role::Operator : Role::Viewer;
        bool hashGiven = false;
        const QString hash = t.string("sha256", {}, &hashGiven);
        // A missing sha256 has no line of its own, so the fault points at the name's line.
        if (!hashGiven)
            throw Fault{t.line("name"), QStringLiteral("token \"%1\" has no sha256").arg(k.name)};
        if (!hexRule.match(hash).hasMatch())
            throw Fault{t.line("sha256"),
                        QStringLiteral("token \"%1\": sha256 must be 64 hex digits").arg(k.name)};
        // The rule has already checked for 64 hex digits, so this gives exactly 32 bytes.
        k.sha256 = QByteArray::fromHex(hash.toLatin1());
        bool boxesGiven = false;
        const QStringList boxes = t.strings("boxes", &boxesGiven);
        // When boxes is given, even as an empty list, k.boxes is set and limits the token; boxes =
        // [] allows none. When it is absent, k.boxes stays unset and mayTouch allows every box.
        if (boxesGiven) {
            for (const QString& b : boxes)
                if (!c.box(b))
                    throw Fault{t.line("boxes"),
                                QStringLiteral("token \"%1\": no box named \"%2\"").arg(k.name, b)};
            k.boxes = boxes;
        }
        t.noOthers();
        c.tokens << k;
    }
}

} // namespace

QString ListenAddress::text() const
{
    const QString a = address.toString();
    return (address.protocol() == QAbstractSocket::IPv6Protocol ? u'[' + a + u']' : a) + u':' +
           QString::number(port);
}

// Linear search. The pointer it returns stays valid only while boxes is not modified.
const BoxConfig* ServiceConfig::box(const QString& name) const
{
    for (const BoxConfig& b : boxes)
        if (b.name == name)
            return &b;
    return nullptr;
}

// Returns true for an empty listen list.
bool ServiceConfig::loopbackOnly() const
{
    for (const ListenAddress& l : listen)
        if (!l.address.isLoopback())
            return false;
    return true;
}

// A line of 0 or less leaves the line out: "file: what" rather than "file:3: what".
QString ConfigError::text() const
{
    if (line <= 0)
        return QStringLiteral("%1: %2").arg(file, what);
    return QStringLiteral("%1:%2: %3").arg(file).arg(line).arg(what);
}

std::optional<qint64> ParseDuration(const QString& text)
{
    // Allows 1 to 7 digits followed by the unit, with no sign, spaces or fraction. "90s" gives
    // 90000, and the largest value is 9999999m.
    static const QRegularExpression rule(QStringLiteral("^([0-9]{1,7})(ms|s|m)$"));
    const auto m = rule.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const qint64 n = m.captured(1).toLongLong();
    const QString unit = m.captured(2);
    return unit == u"ms" ? n : unit == u"s" ? n * 1000 : n * 60000;
}

std::optional<ListenAddress> ParseListenAddress(const QString& text)
{
    static const QRegularExpression rule(
        QStringLiteral("^(?:\\[([0-9A-Fa-f:.]+)\\]|([0-9.]+)):([0-9]{1,5})$"));
    const auto m = rule.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    ListenAddress l;
    const QString host = m.captured(1).isEmpty() ? m.captured(2) : m.captured(1);
    // Rejects anything QHostAddress cannot read, even when the rough character classes of the
    // regex matched.
    if (!l.address.setAddress(host))
        return std::nullopt;
    const bool v6 = !m.captured(1).isEmpty();
    if (v6 != (l.address.protocol() == QAbstractSocket::IPv6Protocol))
        return std::nullopt;
    // 0: a port the system picks (logged at start).
    const int port = m.captured(3).toInt();
    // Five digits can reach 99999, which is out of range.
    if (port > 65535)
        return std::nullopt;
    l.port = quint16(port);
    return l;
}

std::optional<ServiceConfig> ParseConfig(const QByteArray& text, const QString& path,
                                         ConfigError* error)
{
    // error must not be null. The file is set first, so every error names the path.
    error->file = path;
    toml::table root;
    try {
        root = toml::parse(std::string_view(text.constData(), size_t(text.size())),
                           path.toStdString());
    } catch (const toml::parse_error& e) {
        error->line = int(e.source().begin.line);
        error->what = qs(e.description());
        return std::nullopt;
    }
    ServiceConfig c;
    try {
        // Unknown top-level keys are checked before any section is read, so they are reported
        // ahead of faults inside sections.
        for (auto&& [key, value] : root) {
            const QString k = qs(key.str());
            if (k != u"server" && k != u"box" && k != u"token")
                throw Fault{int(key.source().begin.line), QStringLiteral("unknown key \"%1\"").arg(k)};
        }
        readServer(root, c);
        readBoxes(root, path, c);
        readTokens(root, c);
        if (!c.loopbackOnly() && c.tokens.isEmpty()) {
            const toml::node* server = root.get("server");
            throw Fault{server ? lineOf(*server) : 1,
                        QStringLiteral("listening beyond this machine needs at least one "
                                       "[[token]]")};
        }
    } catch (const Fault& f) {
        error->line = f.line;
        error->what = f.what;
        return std::nullopt;
    }
    return c;
}

std::optional<ServiceConfig> ReadConfig(const QString& path, ConfigError* error)
{
    error->file = path;
    // Resets the line to 0 so that file-level errors print without one.
    error->line = 0;
    const auto file = OpenRegularFile(path);
    if (!file) {
        error->what = QStringLiteral("cannot read the config file");
        return std::nullopt;
    }
    // Reads one byte more than the cap, which is enough to detect an oversized file without
    // reading the rest.
    const QByteArray text = file->read(MaxConfigBytes + 1);
    if (text.size() > MaxConfigBytes) {
        error->what = QStringLiteral("the config file is larger than 1 MiB");
        return std::nullopt;
    }
    return ParseConfig(text, path, error);
}
