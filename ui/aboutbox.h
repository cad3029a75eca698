#pragma once

#include <QWidget>

class QPlainTextEdit;

// The about box: modeless, without an owner, discarded when closed.
class AboutBox : public QWidget
{
    Q_OBJECT
public:
    AboutBox();

    // The box's text, lines ending in CR LF.
    QString text() const;
    QPlainTextEdit* textBox() const { return m_text; }

    // What the box shows: an empty line, then each text followed by an empty line.
    static QString aboutText();

private:
    void Form_Load();

    QPlainTextEdit* m_text;
};
