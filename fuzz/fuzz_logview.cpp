// ActivityLogView::AppendLog and its trimming, with limits small enough that
// every input trims. After each piece the log must hold the newest whole lines
// that fit, as if they had come one by one, with the caret at the end.
#include "fuzzcheck.h"
#include "ui/activitylogview.h"

#include <QApplication>
#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <cstdint>
#include <cstring>

namespace {

// The log as it must read: its lines, the last one still growing.
class Reference
{
public:
    void setLimits(qsizetype characters, int lines)
    {
        m_characterLimit = characters;
        m_lineLimit = lines;
    }

    // The document ends a line at CR LF, and also at a lone CR or LF and at
    // the characters Qt's documents take for block ends (paragraph separator,
    // frame marks). AppendLog first turns each CR LF into LF, left to right, so
    // of "\r\r\n" only the last pair is one line end.
    void append(QString piece)
    {
        piece.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        for (qsizetype i = 0; i < piece.size(); ++i) {
            const char16_t c = piece[i].unicode();
            if (c != u'\n' && c != u'\r' && c != 0x2029 && c != 0xFDD0 && c != 0xFDD1) {
                m_lines.last().append(piece[i]);
                continue;
            }
            if (c == u'\r' && i + 1 < piece.size() && piece[i + 1] == u'\n')
                ++i;
            m_lines.append(QString());
            trim();
        }
        trim();
    }

    QString text() const { return m_lines.join(QStringLiteral("\r\n")); }
    int blocks() const { return int(m_lines.size()); }

private:
    // The oldest whole lines go while the complete lines are more than the
    // line limit or the characters (one per line end, one at the very end, as
    // QTextDocument counts) more than the character limit; the line still
    // growing always stays.
    void trim()
    {
        while (m_lines.size() > 1 &&
               (m_lines.size() - 1 > m_lineLimit || size() > m_characterLimit))
            m_lines.removeFirst();
    }

    qsizetype size() const
    {
        qsizetype n = m_lines.size();
        for (const QString& l : m_lines)
            n += l.size();
        return n;
    }

    QStringList m_lines{QString()};
    qsizetype m_characterLimit = 0;
    int m_lineLimit = 0;
};

QString shown(QByteArrayView input)
{
    return QString::fromLatin1(input.toByteArray().left(512).toHex(' '));
}

void checkView(ActivityLogView& log, const Reference& ref, qsizetype characterLimit, int lineLimit,
               QByteArrayView input)
{
    const QTextDocument* doc = log.document();
    FUZZ_CHECK(log.logText() == ref.text(),
               shown(input) + QStringLiteral("\n  log: ") + log.logText().toUtf8().toHex(' ') +
                   QStringLiteral("\n  expected: ") + ref.text().toUtf8().toHex(' '));
    FUZZ_CHECK(doc->blockCount() == ref.blocks(), shown(input));
    // Limits hold, but for the growing line that is over the limit by itself.
    FUZZ_CHECK(doc->blockCount() - 1 <= lineLimit, shown(input));
    FUZZ_CHECK(doc->characterCount() <= characterLimit || doc->blockCount() == 1, shown(input));
    const QTextCursor caret = log.textCursor();
    FUZZ_CHECK(!caret.hasSelection() && caret.position() == doc->characterCount() - 1,
               shown(input));
}

// Pieces are separated by 0xFF, which UTF-8 never uses. A piece that starts
// with 0xFE is raw UTF-16 (lone surrogates, separators UTF-8 would spell out);
// one that starts with 0xFD sets the two limits from its next two bytes.
struct Piece {
    enum Kind { Text, Limits } kind;
    QString text;
    qsizetype characterLimit = 0;
    int lineLimit = 0;
};

qsizetype characterLimitOf(quint8 b)
{
    return 1 + b; // 1..256: the empty log already counts one
}

int lineLimitOf(quint8 b)
{
    return b % 24;
}

QList<Piece> piecesOf(QByteArrayView bytes)
{
    QList<Piece> pieces;
    qsizetype start = 0;
    for (qsizetype i = 0; i <= bytes.size(); ++i) {
        if (i < bytes.size() && quint8(bytes[i]) != 0xFF)
            continue;
        const QByteArrayView p = bytes.sliced(start, i - start);
        start = i + 1;
        if (!p.isEmpty() && quint8(p[0]) == 0xFD && p.size() >= 3) {
            pieces.append(
                {Piece::Limits, {}, characterLimitOf(quint8(p[1])), lineLimitOf(quint8(p[2]))});
        } else if (!p.isEmpty() && quint8(p[0]) == 0xFE) {
            QString utf16((p.size() - 1) / 2, Qt::Uninitialized);
            std::memcpy(utf16.data(), p.data() + 1, size_t(utf16.size()) * 2);
            pieces.append({Piece::Text, utf16});
        } else {
            pieces.append({Piece::Text, QString::fromUtf8(p)});
        }
    }
    return pieces;
}

} // namespace

// fontconfig keeps its caches until the process ends and never frees them.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "fuzz_logview";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Two limit bytes, then the pieces; a few KiB trim many times over.
    if (size < 2 || size > 8192)
        return -1;
    const QByteArrayView input(data, qsizetype(size));
    qsizetype characterLimit = characterLimitOf(data[0]);
    int lineLimit = lineLimitOf(data[1]);
    {
        ActivityLogView log;
        Reference ref;
        log.setCharacterLimit(characterLimit);
        log.setLineLimit(lineLimit);
        ref.setLimits(characterLimit, lineLimit);
        for (const Piece& piece : piecesOf(input.sliced(2))) {
            if (piece.kind == Piece::Limits) {
                // New limits take effect with the next piece; until then the
                // old ones are what the log was trimmed to.
                characterLimit = piece.characterLimit;
                lineLimit = piece.lineLimit;
                log.setCharacterLimit(characterLimit);
                log.setLineLimit(lineLimit);
                ref.setLimits(characterLimit, lineLimit);
                continue;
            }
            log.AppendLog(piece.text);
            ref.append(piece.text);
            checkView(log, ref, characterLimit, lineLimit, input);
        }
    }
    // Nothing the view posted may wait for a later input.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
