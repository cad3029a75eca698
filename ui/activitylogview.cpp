#include "ui/activitylogview.h"

#include <QMimeData>
#include <QTextBlock>

ActivityLogView::ActivityLogView(QWidget* parent) : QPlainTextEdit(parent)
{
    // The log only grows; an undo history would keep a second copy of it.
    setUndoRedoEnabled(false);
    setTabChangesFocus(true);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // A hex dump is one long word; looking for a word boundary on every
    // wrapped line makes laying out a large datagram's line quadratic.
    setWordWrapMode(QTextOption::WrapAnywhere);
    connect(this, &QPlainTextEdit::textChanged, this, &ActivityLogView::Text1_Change);
}

void ActivityLogView::AppendLog(const QString& piece)
{
    // Insert at the end: rebuilding the whole text per piece would make every
    // reply cost more the longer the log gets.
    QTextCursor end(document());
    end.movePosition(QTextCursor::End);
    if (piece.contains(u'\r')) {
        QString shown = piece;
        shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        end.insertText(shown);
    } else {
        end.insertText(piece);
    }
    trimOldest();
}

void ActivityLogView::trimOldest()
{
    // Only the lines over the limits go, right after the insertion that
    // crossed them: each cut is about as large as that insertion, so no cut
    // holds the window up, and the log reads as if lines came one by one.
    QTextDocument* doc = document();
    const int lines = doc->blockCount() - 1; // the last block is the line still growing
    int cut = 0;
    if (lines > m_lineLimit)
        cut = doc->findBlockByNumber(lines - m_lineLimit).position();
    const qsizetype excess = doc->characterCount() - m_limit;
    if (excess > 0) {
        // The line holding the last character over the limit goes whole; if
        // that is the growing line, every line before it goes.
        const QTextBlock last = doc->findBlock(int(excess - 1));
        cut = std::max(cut, last.next().isValid() ? last.next().position()
                                                  : doc->lastBlock().position());
    }
    // Never the last line, which may still be growing.
    cut = std::min(cut, doc->lastBlock().position());
    if (cut <= 0)
        return;
    QTextCursor c(doc);
    c.setPosition(cut, QTextCursor::KeepAnchor);
    c.removeSelectedText();
}

QMimeData* ActivityLogView::createMimeDataFromSelection() const
{
    QString text = textCursor().selectedText();
    text.replace(QChar::ParagraphSeparator, u'\n');
    auto* data = new QMimeData;
    data->setText(text);
    return data;
}

void ActivityLogView::Text1_Change()
{
    // Keeps the newest text in view, also right after the operator typed.
    QTextCursor c = textCursor();
    c.movePosition(QTextCursor::End);
    setTextCursor(c);
}

QString ActivityLogView::logText() const
{
    QString text = document()->toRawText();
    text.replace(QChar::ParagraphSeparator, QStringLiteral("\r\n"));
    return text;
}
