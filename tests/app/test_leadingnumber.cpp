/*
 * Table-driven checks of LeadingNumber, which reads the number at the start of a text, and of
 * ChannelModeOf, which picks a channel mode from such a text. Each _data slot fills rows that its
 * paired slot fetches by column name and compares, one run per row.
 */
#include "app/channel.h"
#include "app/leadingnumber.h"

#include <QTest>

#include <cmath>

class TestLeadingNumber : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void parse_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("value");
        QTest::newRow("plain") << "24" << 24.0;
        QTest::newRow("trailing letters") << "24abc" << 24.0;
        // Blanks, tabs and line feeds inside or around the digits are skipped, but the
        // carriage-return row below expects 0, so only those three count as white space.
        QTest::newRow("blank inside") << "2 4" << 24.0;
        QTest::newRow("tab and line feed inside") << "\t2\n4 " << 24.0;
        QTest::newRow("fraction") << "23.9" << 23.9;
        // Parsing stops at the first character that cannot extend the number, so "1,000" gives 1
        // and "1.2.3" gives 1.2.
        QTest::newRow("comma stops") << "1,000" << 1.0;
        QTest::newRow("letters") << "abc" << 0.0;
        QTest::newRow("empty") << "" << 0.0;
        QTest::newRow("negative") << "-5" << -5.0;
        QTest::newRow("plus") << "+7" << 7.0;
        QTest::newRow("second point stops") << "1.2.3" << 1.2;
        QTest::newRow("exponent") << "2.4E1" << 24.0;
        QTest::newRow("exponent sign") << "240e-1x" << 24.0;
        // An E with no digits after it, signed or not, is dropped and the digits before it stand.
        QTest::newRow("bare E") << "24E" << 24.0;
        QTest::newRow("E without digits") << "24E+" << 24.0;
        QTest::newRow("leading point") << ".5" << 0.5;
        QTest::newRow("lone point") << "." << 0.0;
        QTest::newRow("lone sign") << "-" << 0.0;
        // An &H or &O prefix, in either case, reads hexadecimal or octal digits: &H18 is 1*16+8 =
        // 24 and &O30 is 3*8 = 24.
        QTest::newRow("hex") << "&H18" << 24.0;
        QTest::newRow("hex lower") << "&hff" << 255.0;
        QTest::newRow("hex stops") << "&H1G" << 1.0;
        QTest::newRow("octal") << "&O30" << 24.0;
        QTest::newRow("octal stops at 8") << "&O18" << 1.0;
        QTest::newRow("ampersand alone") << "&" << 0.0;
        QTest::newRow("ampersand other") << "&X1" << 0.0;
        QTest::newRow("carriage return is not skipped") << "\r24" << 0.0;
        QTest::newRow("full-width digits are no digits") << "２４" << 0.0;
        // Out-of-range results saturate instead of failing: overflow gives HUGE_VAL and underflow
        // gives 0. The whole value is judged, so 400 digits followed by E-10 still overflows.
        QTest::newRow("huge") << "1E999" << HUGE_VAL;
        QTest::newRow("tiny") << "1E-999" << 0.0;
        QTest::newRow("underflow without exponent") << "0." + QString(340, u'0') + "1" << 0.0;
        QTest::newRow("overflow with negative exponent")
            << "1" + QString(400, u'0') + "E-10" << HUGE_VAL;
        QTest::newRow("long digits") << QString(400, u'9') << HUGE_VAL;
    }
    void parse()
    {
        QFETCH(QString, text);
        QFETCH(double, value);
        QCOMPARE(LeadingNumber(text), value);
    }

    void mode_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("paired");
        // Only 24, 30 and other spellings of 24 such as 24.0 and &H18 are paired, so the mode
        // follows the parsed value, not the text.
        QTest::newRow("24") << "24" << true;
        QTest::newRow("30") << "30" << true;
        QTest::newRow("12") << "12" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("23.9") << "23.9" << false;
        QTest::newRow("24.0") << "24.0" << true;
        QTest::newRow("&H18") << "&H18" << true;
    }
    void mode()
    {
        QFETCH(QString, text);
        QFETCH(bool, paired);
        QCOMPARE(ChannelModeOf(text) == ChannelMode::Paired, paired);
    }
};

QTEST_GUILESS_MAIN(TestLeadingNumber)
#include "test_leadingnumber.moc"
