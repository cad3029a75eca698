#pragma once

#include <QWidget>

class QTextEdit;

// The about box: modeless, without an owner, discarded when closed.
class AboutBox : public QWidget
{
    Q_OBJECT
public:
    AboutBox();

    // The box's text, lines ending in CR LF.
    QString text() const;
    QTextEdit* textBox() const { return m_text; }

    // What the box shows: an empty line, then each text followed by an empty line.
    static QString aboutText();

private:
    void Form_Load();

    QTextEdit* m_text;
};
