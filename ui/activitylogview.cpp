#include "ui/activitylogview.h"

#include <QScrollBar>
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
    if (document()->characterCount() > m_limit)
        trimOldest();
}

void ActivityLogView::trimOldest()
{
    // Whole lines from the top, down to nine tenths of the limit, so trimming
    // happens once in a while rather than on every reply.
    const qsizetype target = m_limit - m_limit / 10;
    QTextDocument* doc = document();
    const qsizetype excess = doc->characterCount() - target;
    QTextBlock block = doc->findBlock(int(std::min<qsizetype>(excess, doc->characterCount() - 1)));
    // Cut at the start of the line after the one holding the excess mark, but
    // never the last line, which may still be growing.
    if (block.next().isValid())
        block = block.next();
    QTextCursor cut(doc);
    cut.setPosition(block.position(), QTextCursor::KeepAnchor);
    cut.removeSelectedText();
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
