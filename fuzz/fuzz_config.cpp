// zervalod's config reader on any text: it never crashes, and a config it
// accepts keeps its promises.
#include "daemon/config.h"
#include "fuzzcheck.h"

#include <QRegularExpression>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char*>(data), qsizetype(size));
    ConfigError error;
    const auto c = ParseConfig(text, QStringLiteral("/nonexistent/fuzz.toml"), &error);
    // Only the first 512 bytes are shown when a check fails.
    const QString shown = QString::fromUtf8(text.left(512));
    // A rejected config must say what is wrong and point at a line numbered from 1.
    if (!c) {
        FUZZ_CHECK(!error.what.isEmpty(), shown);
        FUZZ_CHECK(error.line >= 1, shown);
        return 0;
    }
    FUZZ_CHECK(!c->listen.isEmpty(), shown);
    // A config that listens beyond loopback must define at least one token.
    FUZZ_CHECK(c->loopbackOnly() || !c->tokens.isEmpty(), shown);
    FUZZ_CHECK(c->timeoutMs >= 1 && c->retries >= 0 && c->retries <= 10 && c->pollMs >= 0, shown);
    // Box names are 1 to 32 characters from lower-case letters, digits, '_' and '-'. The static
    // pattern is built once.
    static const QRegularExpression name(QStringLiteral("^[a-z0-9_-]{1,32}$"));
    for (const BoxConfig& b : c->boxes) {
        FUZZ_CHECK(name.match(b.name).hasMatch(), shown);
        // The address must parse as an IP address, and the port must not be 0.
        FUZZ_CHECK(!QHostAddress(b.address).isNull() && b.port >= 1, shown);
        FUZZ_CHECK(b.labels.size() == 24, shown);
    }
    for (const TokenConfig& t : c->tokens) {
        // Each token is held as a raw 32-byte SHA-256 digest.
        FUZZ_CHECK(t.sha256.size() == 32, shown);
        // A token's box list, when it has one, may name only boxes that the config defines.
        if (t.boxes)
            for (const QString& b : *t.boxes)
                FUZZ_CHECK(c->box(b) != nullptr, shown);
    }
    return 0;
}
