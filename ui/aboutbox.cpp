#include "ui/aboutbox.h"

#include "ui/twips.h"

#include <QFontDatabase>
#include <QPlainTextEdit>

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
    // The system's default window font, not the program's Song face.
    setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));

    m_text = new QPlainTextEdit(this);
    m_text->setObjectName(QStringLiteral("Text1"));
    m_text->setGeometry(twRect(240, 240, 5295, 2415));
    m_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_text->setFocus();
    Form_Load();
}

void AboutBox::Form_Load()
{
    QString shown = aboutText();
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    m_text->setPlainText(shown);
}

QString AboutBox::text() const
{
    QString t = m_text->document()->toRawText();
    t.replace(QChar::ParagraphSeparator, QStringLiteral("\r\n"));
    return t;
}
