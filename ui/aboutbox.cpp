#include "ui/aboutbox.h"

#include "ui/fonts.h"
#include "ui/twips.h"

#include <QFontInfo>
#include <QTextCursor>
#include <QTextEdit>
#include <QTextFormat>

namespace {

// The maker's support contacts, in the order shown.
const char16_t* const kContacts[] = {
    u"技术支持:Korvell 技术支持服务台",
    u"即时通讯:000000000",
    u"电话:000-00000000",
    u"邮箱:support@korvell.example",
};

} // namespace

QString AboutBox::aboutText()
{
    QString text = QStringLiteral("\r\n");
    text += QStringLiteral("本程序是Korvell控制盒子局域网应用范例\r\n\r\n");
    text += QStringLiteral("需要二次开发的用户可以联系本公司进行技术支持\r\n\r\n");
    for (const char16_t* line : kContacts)
        text += QString::fromUtf16(line) + QStringLiteral("\r\n\r\n");
    return text;
}

AboutBox::AboutBox() : QWidget(nullptr)
{
    setObjectName(QStringLiteral("about"));
    setWindowTitle(QStringLiteral("关于"));
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(tw(5790), tw(2865));
    // The window's Song face at 9 points, as in the other dialogs: the box was
    // laid out for a dialog font of that size.
    setFont(songFont(9));

    m_text = new QTextEdit(this);
    m_text->setObjectName(QStringLiteral("Text1"));
    m_text->setGeometry(twRect(240, 240, 5295, 2415));
    m_text->setAcceptRichText(false);
    m_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_text->setLineWrapMode(QTextEdit::WidgetWidth);
    // 13 lines of 12 pixels fill the box's 161: the pitch of the Song face it
    // was laid out for. The CJK faces here have far taller lines, which would
    // push the last lines out of a box without scroll bars.
    m_text->document()->setDocumentMargin(1);
    m_text->setFocus();
    Form_Load();
}

void AboutBox::Form_Load()
{
    QString shown = aboutText();
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    m_text->setPlainText(shown);
    QTextBlockFormat pitch;
    pitch.setLineHeight(QFontInfo(font()).pixelSize(), QTextBlockFormat::FixedHeight);
    pitch.setLeftMargin(2); // clear of the frame, as an edit box's text is
    QTextCursor all(m_text->document());
    all.select(QTextCursor::Document);
    all.mergeBlockFormat(pitch);
}

QString AboutBox::text() const
{
    QString t = m_text->document()->toRawText();
    t.replace(QChar::ParagraphSeparator, QStringLiteral("\r\n"));
    return t;
}
