#pragma once

#include <QPlainTextEdit>

// The activity log box: text is only ever added at the end, and every change,
// the operator's typing included, puts the caret at the end.
class ActivityLogView : public QPlainTextEdit
{
    Q_OBJECT
public:
    explicit ActivityLogView(QWidget* parent = nullptr);

    // Adds piece at the end. Lines end in CR LF; each CR LF starts a new block.
    void AppendLog(const QString& piece);

    // The log as text, lines ending in CR LF.
    QString logText() const;

    // The panel runs for days: past this many characters the oldest lines go,
    // so a flood of large datagrams cannot exhaust memory. Far above any
    // ordinary log (about two million reply lines).
    static constexpr qsizetype DefaultCharacterLimit = qsizetype(128) << 20;
    void setCharacterLimit(qsizetype limit) { m_limit = limit; }
    qsizetype characterLimit() const { return m_limit; }
    // Whether adding this many more characters would make the log drop its
    // oldest lines.
    bool wouldTrim(qsizetype moreCharacters) const
    {
        return document()->characterCount() + moreCharacters > m_limit;
    }

private:
    void Text1_Change();
    void trimOldest();

    qsizetype m_limit = DefaultCharacterLimit;
};
