/*
 * Tests for ActivityLogView, driven through AppendLog, setCharacterLimit, logText and the text
 * cursor. Pieces join with no separator added between them, and after every append the caret sits
 * at the end. Undo must be off. Past the character limit, whole lines are dropped from the top,
 * but a single line still growing is kept even when it alone is over the limit, until a newer line
 * follows it.
 */
#include "ui/activitylogview.h"

#include <QTest>

class TestLogView : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void appendsAtTheEnd()
    {
        ActivityLogView log;
        QCOMPARE(log.logText(), QString());
        // AppendLog adds no line break of its own, so the header, "00" and "0A\r\n" together make
        // one line.
        log.AppendLog(QStringLiteral("01-01-2025  09:05:03 接收到 127.0.0.1 信息: "));
        log.AppendLog(QStringLiteral("00"));
        log.AppendLog(QStringLiteral("0A\r\n"));
        log.AppendLog(QStringLiteral("网络出错\r\n"));
        QCOMPARE(log.logText(),
                 QStringLiteral("01-01-2025  09:05:03 接收到 127.0.0.1 信息: 000A\r\n"
                                "网络出错\r\n"));
        // characterCount includes the document's closing paragraph separator, so one less is the
        // position just after the last character.
        QCOMPARE(log.textCursor().position(), log.document()->characterCount() - 1);
        QVERIFY(!log.isUndoRedoEnabled()); // no second copy of a growing log
    }

    // Past its limit the log drops whole lines from the top, keeping the newest.
    void trimsOldestLines()
    {
        ActivityLogView log;
        log.setCharacterLimit(100);
        for (int i = 0; i < 50; ++i)
            log.AppendLog(QStringLiteral("line %1\r\n").arg(i, 2, 10, QLatin1Char('0')));
        const QString text = log.logText();
        QVERIFY(log.document()->characterCount() <= 100);
        QVERIFY(text.startsWith(QStringLiteral("line ")));
        QVERIFY(text.endsWith(QStringLiteral("line 49\r\n")));
        // Equal counts of line breaks and "line " prove that no cut-off fragment of a line is left
        // at the top.
        QCOMPARE(text.count(QStringLiteral("\r\n")), text.count(QStringLiteral("line ")));
        QCOMPARE(log.textCursor().position(), log.document()->characterCount() - 1);

        // One line longer than the limit is kept whole until the next one comes.
        log.AppendLog(QString(300, u'F'));
        QVERIFY(log.logText().endsWith(QString(300, u'F')));
        log.AppendLog(QStringLiteral("\r\nnext\r\n"));
        QVERIFY(log.logText().endsWith(QStringLiteral("next\r\n")));
    }

    // A growing line that is over the character limit by itself is all that
    // stays: the limit holds for every line before it.
    void trimsToTheGrowingLine_data()
    {
        QTest::addColumn<QStringList>("pieces");
        QTest::addColumn<QString>("expected");
        const QString f12(12, u'F');
        QTest::newRow("fits") << QStringList{QStringLiteral("ab\r\ncd")}
                              << QStringLiteral("ab\r\ncd");
        // All in one piece: "ab" and "cd" both go, because the growing line after them is already
        // 12 characters, over the limit of 10.
        QTest::newRow("one piece") << QStringList{QStringLiteral("ab\r\ncd\r\n") + f12} << f12;
        QTest::newRow("line by line")
            << QStringList{QStringLiteral("ab\r\n"), QStringLiteral("cd\r\n"), f12} << f12;
        // "ab\r\nFFFF" is 8 characters and fits. The next 8 F's grow the same line to 12, so
        // "ab\r\n" goes even though no single piece was too long.
        QTest::newRow("grows past the limit")
            << QStringList{QStringLiteral("ab\r\n"), QStringLiteral("FFFF"), QString(8, u'F')}
            << f12;
        // The 12 F's stay alone until "\r\nxy" ends them. Then they are a finished line over the
        // limit and are dropped, leaving "xy".
        QTest::newRow("ends, the next comes")
            << QStringList{QStringLiteral("ab\r\n"), f12, QStringLiteral("\r\nxy")}
            << QStringLiteral("xy");
    }
    void trimsToTheGrowingLine()
    {
        QFETCH(QStringList, pieces);
        QFETCH(QString, expected);
        ActivityLogView log;
        log.setCharacterLimit(10);
        for (const QString& piece : pieces)
            log.AppendLog(piece);
        QCOMPARE(log.logText(), expected);
        // The limit may be broken only when a single block is left, which is the growing line on
        // its own.
        QVERIFY(log.document()->characterCount() <= 10 || log.document()->blockCount() == 1);
        QCOMPARE(log.textCursor().position(), log.document()->characterCount() - 1);
    }
};

QTEST_MAIN(TestLogView)
#include "test_logview.moc"
