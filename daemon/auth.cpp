/*
 * Turns an Authorization header into a configured token, makes new tokens, and counts failed
 * logins per client address. presentedToken takes the token from a Bearer or Basic header, and
 * FindToken hashes it with SHA-256 and compares it with each configured hash through sameBytes.
 * Lockout keeps, per address, the times of recent failures on a monotonic clock and a lock
 * deadline; lockedFor only reads them, while failed adds to them and, when the table is full,
 * evicts records to make room.
 */
#include "daemon/auth.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include <algorithm>

namespace {

// Equal-length comparison whose time does not depend on where they differ.
bool sameBytes(const QByteArray& a, const QByteArray& b)
{
    // Differing lengths return at once; only the length, never the contents, can shorten the time
    // then.
    if (a.size() != b.size())
        return false;
    // XORs every byte pair into one accumulator so the loop always runs to the end; it stays zero
    // only when all bytes match.
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= uchar(a[i]) ^ uchar(b[i]);
    return diff == 0;
}

QByteArray presentedToken(const QByteArray& authorization)
{
    const QByteArray h = authorization.trimmed();
    const qsizetype space = h.indexOf(' ');
    // A header with no space has no scheme and value, so it presents no token.
    if (space <= 0)
        return {};
    // The scheme is matched case-insensitively: "BEARER abc" gives "abc".
    const QByteArray scheme = h.left(space).toLower();
    const QByteArray rest = h.mid(space + 1).trimmed();
    if (scheme == "bearer")
        return rest;
    if (scheme == "basic") {
        // Malformed base64 aborts decoding, so it yields no token, not partial bytes.
        const auto decoded = QByteArray::fromBase64Encoding(rest, QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            return {};
        const qsizetype colon = decoded.decoded.indexOf(':');
        // Splits at the first colon, so "user:pa:ss" gives "pa:ss"; with no colon there is no
        // token.
        return colon < 0 ? QByteArray() : decoded.decoded.mid(colon + 1);
    }
    return {};
}

} // namespace

const TokenConfig* FindToken(const QList<TokenConfig>& tokens, const QByteArray& authorization)
{
    const QByteArray token = presentedToken(authorization);
    // An empty token returns before hashing, so it can never match an entry.
    if (token.isEmpty())
        return nullptr;
    const QByteArray hash = QCryptographicHash::hash(token, QCryptographicHash::Sha256);
    const TokenConfig* found = nullptr;
    // Every hash is compared, whichever matches.
    for (const TokenConfig& t : tokens)
        if (sameBytes(hash, t.sha256) && !found)
            found = &t;
    // With duplicate hashes, the earliest entry in the list wins.
    return found;
}

QByteArray NewToken()
{
    QByteArray bytes(32, Qt::Uninitialized);
    // The 32 bytes are filled as eight 32-bit words.
    QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(bytes.data()),
                                         reinterpret_cast<quint32*>(bytes.data() + bytes.size()));
    // 32 bytes encode to 43 characters once the padding is dropped.
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray TokenHash(const QByteArray& token)
{
    return QCryptographicHash::hash(token, QCryptographicHash::Sha256).toHex();
}

int Lockout::lockedFor(const QString& address) const
{
    const auto it = m_records.constFind(address);
    if (it == m_records.cend())
        return 0;
    const qint64 left = it->lockedUntil - m_clock.elapsed();
    // Rounds up to whole seconds: 1500 ms left gives 2, 1 ms gives 1.
    return left > 0 ? int((left + 999) / 1000) : 0;
}

void Lockout::failed(const QString& address)
{
    const qint64 now = m_clock.elapsed();
    // Eviction runs only when a new address arrives and the table is already full.
    if (!m_records.contains(address) && m_records.size() >= MaxAddresses) {
        // Forget the addresses that are neither locked nor recently failing.
        for (auto it = m_records.begin(); it != m_records.end();) {
            const bool stale = it->lockedUntil <= now &&
                               (it->failures.empty() || now - it->failures.back() > WindowMs);
            it = stale ? m_records.erase(it) : std::next(it);
        }
        // If nothing was stale, an entry is dropped in hash order, whatever its state.
        if (m_records.size() >= MaxAddresses)
            m_records.erase(m_records.begin());
    }
    Record& r = m_records[address];
    r.failures.push_back(now);
    // Keeps only failures inside the window, so old ones never add up to a lock.
    while (!r.failures.empty() && now - r.failures.front() > WindowMs)
        r.failures.pop_front();
    // Clearing the failures makes each lock start a fresh count of ten.
    if (int(r.failures.size()) >= MaxFailures) {
        r.lockedUntil = now + LockMs;
        r.failures.clear();
    }
}
