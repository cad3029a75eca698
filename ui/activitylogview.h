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

    // The panel runs for days: past either limit the oldest lines go, so
    // neither a flood of small replies nor one of large datagrams can exhaust
    // memory, and the whole log still copies in a moment. A line is about
    // 62 characters, so 200,000 lines come first for ordinary replies.
    static constexpr qsizetype DefaultCharacterLimit = qsizetype(16) << 20;
    static constexpr int DefaultLineLimit = 200000;
    void setCharacterLimit(qsizetype limit) { m_limit = limit; }
    void setLineLimit(int lines) { m_lineLimit = lines; }

protected:
    // Copying hands over plain text only, taken straight from the document:
    // Qt's rich fragment of a large selection took seconds.
    QMimeData* createMimeDataFromSelection() const override;

private:
    void Text1_Change();
    void trimOldest();

    qsizetype m_limit = DefaultCharacterLimit;
    int m_lineLimit = DefaultLineLimit;
};
