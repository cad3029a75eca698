#include "ui/netctrlbox.h"

#include "ui/activitylogview.h"
#include "ui/captionwrap.h"
#include "ui/fonts.h"
#include "ui/twips.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenuBar>
#include <QPainter>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QTextLayout>

#include <limits>

namespace {

constexpr int kClientWidth = 13605, kClientHeight = 7830;
constexpr int kLampLeft = 240, kLampStep = 480, kLampTop = 6000, kLampSize = 405;
constexpr int kNumberRowLeft[] = {315, 4155, 7995};

const char* const kArrayNames[] = {"Command_ON_OFF", "Command_Force_ON", "Command_Force_OFF"};
const char16_t* const kDesignCaptions[] = {u"通道1开/关", u"通道1强开", u"通道1强关"};

// A row of eight channel numbers. Each number is drawn centred over its own
// lamp, so the row lines up whatever the width of the font's digits.
class ChannelNumberRow : public QLabel
{
public:
    ChannelNumberRow(int group, QWidget* parent) : QLabel(parent), m_group(group)
    {
        QStringList numbers;
        for (int m = 0; m < 8; ++m)
            numbers << TwoDigits(8 * group + m + 1);
        setText(numbers.join(QStringLiteral("  "))); // what screen readers read
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setFont(font());
        p.setPen(palette().color(QPalette::WindowText));
        for (int m = 0; m < 8; ++m) {
            const int k = 8 * m_group + m;
            // Lamp centre, in this label's coordinates.
            const double centre =
                (kLampLeft + kLampStep * k + kLampSize / 2.0 - kNumberRowLeft[m_group]) / 15.0;
            const QRectF cell(centre - tw(kLampStep) / 2.0, 0, tw(kLampStep), height());
            p.drawText(cell, Qt::AlignHCenter | Qt::AlignTop, TwoDigits(k + 1));
        }
    }

private:
    int m_group;
};

// A wrapped caption with the line pitch of the Song face the window was drawn
// for: the CJK faces on Linux have far taller lines, which would push the last
// line of a caption out of its box.
class CompactCaption : public QLabel
{
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setPen(palette().color(QPalette::WindowText));
        const QFontMetricsF fm(font());
        const qreal pitch = std::min(fm.lineSpacing(), QFontInfo(font()).pixelSize() + 1.0);
        // Centre the glyphs of each line in its reduced pitch.
        const qreal lift = (fm.height() - pitch) / 2;
        QTextLayout layout(text(), font());
        QTextOption option(Qt::AlignLeft);
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        for (qreal y = -lift;; y += pitch) {
            QTextLine line = layout.createLine();
            if (!line.isValid())
                break;
            line.setLineWidth(width());
            line.setPosition(QPointF(0, y));
        }
        layout.endLayout();
        layout.draw(&p, QPointF(0, 0));
    }
};

// A channel button. Its caption wraps onto a second line when it is wider than
// the button, as the buttons of the platform the window was designed on do;
// the channel number and the action word at its end always show whole. text()
// and the tooltip are the whole caption.
class ChannelButton : public QPushButton
{
public:
    using QPushButton::QPushButton;

    // The caption, the first labelLength characters of which are the label.
    void setCaption(const QString& caption, qsizetype labelLength)
    {
        setText(caption);
        m_caption = caption;
        m_labelLength = labelLength;
        m_laidOut = {};
        // A tooltip that looks like markup would be shown as markup.
        setToolTip(
            Qt::mightBeRichText(caption)
                ? QStringLiteral("<p style='white-space:pre'>%1</p>").arg(caption.toHtmlEscaped())
                : caption);
    }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QStyleOptionButton option;
        initStyleOption(&option);
        QRect box = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
        const QStringList& lines = linesFor(box.width() - 2 * kInset);
        if (lines.size() == 1 && lines.first() == text()) {
            QPushButton::paintEvent(event); // one line, as every push button draws it
            return;
        }
        QStylePainter p(this);
        option.text.clear();
        p.drawControl(QStyle::CE_PushButton, option);
        if (option.state & (QStyle::State_Sunken | QStyle::State_On))
            box.translate(style()->pixelMetric(QStyle::PM_ButtonShiftHorizontal, &option, this),
                          style()->pixelMetric(QStyle::PM_ButtonShiftVertical, &option, this));
        // The line pitch of the Song face the window was drawn for: two lines
        // of the CJK faces' own pitch would not fit in the button.
        const int pitch = std::min(fontMetrics().lineSpacing(), QFontInfo(font()).pixelSize() + 1);
        int top = box.top() + (box.height() - pitch * int(lines.size())) / 2;
        for (const QString& line : lines) {
            p.drawItemText(QRect(box.left(), top, box.width(), pitch), Qt::AlignCenter,
                           option.palette, isEnabled(), line, QPalette::ButtonText);
            top += pitch;
        }
    }

    void changeEvent(QEvent* event) override
    {
        if (event->type() == QEvent::FontChange)
            m_laidOut = {};
        QPushButton::changeEvent(event);
    }

private:
    // Kept clear between the text and the button's bevel.
    static constexpr int kInset = 1;

    const QStringList& linesFor(int width)
    {
        if (m_laidOut.caption != text() || m_laidOut.width != width) {
            // A caption set by setText alone has no known tail.
            const qsizetype labelLength = text() == m_caption ? m_labelLength : text().size();
            m_laidOut = {text(), width,
                         CaptionLines(text(), labelLength, QFontMetricsF(font()), width)};
        }
        return m_laidOut.lines;
    }

    struct Layout {
        QString caption;
        int width = -1;
        QStringList lines;
    };
    QString m_caption;
    qsizetype m_labelLength = 0;
    Layout m_laidOut;
};

template <typename W> W* place(W* w, const char* name, QRect geometry, double points = 0)
{
    w->setObjectName(QString::fromLatin1(name));
    w->setGeometry(geometry);
    if (points > 0)
        w->setFont(songFont(points));
    return w;
}

QLabel* label(QWidget* parent, const char* name, const QString& text, QRect g)
{
    auto* l = place(new QLabel(text, parent), name, g, 9);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // A caption wraps only where the label has room for a second line. In a
    // label one line high, a wrapped tail would vanish below its edge: with the
    // Song face's Latin a pixel wider than the design's, "协议(0=TCP,1=UDP)"
    // showed as "协议(0=TCP,".
    l->setWordWrap(g.height() >= 2 * QFontMetrics(l->font()).lineSpacing());
    return l;
}

QPushButton* button(QWidget* parent, const char* name, const QString& text, QRect g)
{
    return place(new QPushButton(text, parent), name, g, 9);
}

// Without a size of its own a box takes the window's font, as the design has it;
// a font set on it would only make it lay its text out again.
QLineEdit* lineEdit(QWidget* parent, const char* name, QRect g, double points = 0)
{
    auto* e = place(new QLineEdit(parent), name, g, points);
    e->setMaxLength(std::numeric_limits<int>::max()); // the setting boxes have no length limit
    return e;
}

} // namespace

QSize NetCtrlBox::clientSize()
{
    return {tw(kClientWidth), tw(kClientHeight)};
}

NetCtrlBox::NetCtrlBox(QWidget* parent)
    : QMainWindow(parent), m_pictures(QSize(tw(kLampSize), tw(kLampSize)), devicePixelRatioF())
{
    setObjectName(QStringLiteral("net_ctrl_box"));
    setWindowTitle(ProgramTitle);
    setWindowIcon(QIcon(QStringLiteral(":/zervalo.png")));
    setFont(songFont(10.5));

    auto* help = menuBar()->addAction(QStringLiteral("帮助"));
    help->setObjectName(QStringLiteral("help"));
    connect(help, &QAction::triggered, this, &NetCtrlBox::helpClicked);

    auto* client = new QWidget(this);
    client->setObjectName(QStringLiteral("client"));
    client->setFixedSize(clientSize());
    setCentralWidget(client);

    buildChannelGroups(client);
    buildLampRow(client);
    buildRightColumn(client);

    m_log = place(new ActivityLogView(client), "Text1", twRect(240, 6480, 12495, 1095), 9);
    setTabOrder();
    m_log->setFocus();

    // The layout is fixed: nothing moves, so the window keeps its design size.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
}

NetCtrlBox::~NetCtrlBox() = default;

void NetCtrlBox::buildChannelGroups(QWidget* client)
{
    static const char* const frameNames[] = {"Frame1", "Frame2", "Frame3"};
    static const char16_t* const captions[] = {u"CH01-08", u"CH09-16", u"CH17-24"};
    QGroupBox* frames[3];
    for (int g = 0; g < 3; ++g)
        frames[g] = place(new QGroupBox(QString::fromUtf16(captions[g]), client), frameNames[g],
                          twRect(240 + 3840 * g, 240, 3735, 5295));

    for (int key = 0; key < 3; ++key) {
        m_groups[key] = new QButtonGroup(this);
        for (int k = 0; k < ChannelCount; ++k) {
            const int g = k / 8, r = k % 8;
            const QString name =
                QStringLiteral("%1_%2").arg(QLatin1String(kArrayNames[key])).arg(k);
            auto* b = place(new ChannelButton(frames[g]), name.toLatin1().constData(),
                            twRect(120 + 1200 * key, 360 + 600 * r, 1095, 495), 9);
            const QString design = QString::fromUtf16(kDesignCaptions[key]);
            b->setCaption(design, design.size());
            m_groups[key]->addButton(b, k);
        }
        connect(m_groups[key], &QButtonGroup::idClicked, this,
                [this, key](int k) { Q_EMIT channelClicked(ChannelKey(key), k); });
    }
}

void NetCtrlBox::buildLampRow(QWidget* client)
{
    static const char* const rowNames[] = {"Label4", "Label5", "Label6"};
    for (int g = 0; g < 3; ++g)
        place(new ChannelNumberRow(g, client), rowNames[g],
              twRect(kNumberRowLeft[g], 5640, 3735, 375), 12);

    for (int k = 0; k < ChannelCount; ++k) {
        const QString name = QStringLiteral("Image1_%1").arg(k);
        auto* lamp = place(new QLabel(client), name.toLatin1().constData(),
                           twRect(kLampLeft + kLampStep * k, kLampTop, kLampSize, kLampSize));
        lamp->setPixmap(m_pictures.unknown());
        lamp->setAccessibleName(QStringLiteral("通道") + TwoDigits(k + 1));
        lamp->setAccessibleDescription(QStringLiteral("未知"));
        m_lamps[k] = lamp;
        m_lampState[k] = Lamp::Unknown;
    }
}

void NetCtrlBox::buildRightColumn(QWidget* client)
{
    m_allOn = button(client, "Command_all_on", QStringLiteral("全部开机/重启"),
                     twRect(11760, 360, 1695, 495));
    m_allOff = button(client, "Command_all_off", QStringLiteral("全部关机"),
                      twRect(11760, 960, 1695, 495));
    m_allReset = button(client, "Command_all_reset", QStringLiteral("重启盒子"),
                        twRect(11760, 1560, 1695, 495));
    auto* ipLabel =
        label(client, "Label1", QStringLiteral("盒子IP地址"), twRect(11760, 2160, 1095, 255));
    m_ip = lineEdit(client, "IP_text", twRect(11760, 2400, 1695, 330));
    auto* portLabel =
        label(client, "Label2_1", QStringLiteral("盒子端口"), twRect(11760, 2760, 1215, 255));
    m_port = lineEdit(client, "Port_text", twRect(11760, 3000, 735, 330));
    auto* hint =
        place(new CompactCaption(QStringLiteral("盒子端口为UDP端口 端口+1为HTTP端口   "
                                                "端口+2~6为TCP端口  部分24口用TCP连接才有反馈"),
                                 client),
              "Label3", twRect(11760, 3480, 1695, 975), 9);
    hint->setWordWrap(true);
    auto* typeLabel = label(client, "Label2_0", QStringLiteral("协议(0=TCP,1=UDP)"),
                            twRect(11760, 4680, 1695, 255));
    m_type = lineEdit(client, "Type_text", twRect(11760, 4920, 495, 330));
    m_apply =
        button(client, "Command_change_IP", QStringLiteral("更改"), twRect(12360, 4920, 975, 375));
    auto* countLabel =
        label(client, "Label7", QStringLiteral("端口数"), twRect(11880, 5580, 615, 255));
    m_count = lineEdit(client, "Text2", twRect(12600, 5520, 735, 315), 9);
    m_count->setText(Defaults::ChannelCount);
    m_refresh =
        button(client, "Command1", QStringLiteral("更新状态"), twRect(12120, 6000, 1215, 375));

    // Screen readers name each box after the caption above it.
    for (auto [box, caption] : {std::pair{m_ip, ipLabel},
                                {m_port, portLabel},
                                {m_type, typeLabel},
                                {m_count, countLabel}}) {
        box->setAccessibleName(caption->text());
        caption->setBuddy(box);
    }

    connect(m_allReset, &QPushButton::clicked, this, &NetCtrlBox::resetBoxClicked);
    connect(m_apply, &QPushButton::clicked, this, &NetCtrlBox::applyClicked);
    connect(m_refresh, &QPushButton::clicked, this, &NetCtrlBox::refreshClicked);
    // "全部开机/重启" and "全部关机" have no operation bound to them.
}

void NetCtrlBox::setTabOrder()
{
    QList<QWidget*> order{m_log, m_ip, m_allReset, m_allOff, m_allOn, m_port};
    auto addGroup = [&](int first, bool firstRowTogether) {
        int start = first;
        if (firstRowTogether) {
            for (int key = 0; key < 3; ++key)
                order << m_groups[key]->button(first);
            start = first + 1;
        }
        for (int key = 0; key < 3; ++key)
            for (int k = start; k < first + 8; ++k)
                order << m_groups[key]->button(k);
    };
    addGroup(0, true);
    addGroup(8, false);
    addGroup(16, true);
    order << m_apply << m_type << m_refresh << m_count;
    for (qsizetype i = 0; i + 1 < order.size(); ++i)
        QWidget::setTabOrder(order[i], order[i + 1]);
    QWidget::setTabOrder(order.last(), order.first());
}

QString NetCtrlBox::settingText(Setting s) const
{
    switch (s) {
    case Setting::BoxAddress:
        return m_ip->text();
    case Setting::Port:
        return m_port->text();
    case Setting::LinkType:
        return m_type->text();
    case Setting::ChannelCount:
        return m_count->text();
    }
    return {};
}

void NetCtrlBox::setSettingText(Setting s, const QString& text)
{
    QLineEdit* boxes[] = {m_ip, m_port, m_type, m_count};
    boxes[int(s)]->setText(text);
}

void NetCtrlBox::setChannelLabels(const QStringList& labels)
{
    for (int key = 0; key < 3; ++key)
        for (int k = 0; k < ChannelCount; ++k) {
            auto* b = static_cast<ChannelButton*>(m_groups[key]->button(k));
            const QString label = labels.value(k);
            b->setCaption(ButtonCaption(ChannelKey(key), k, label), label.size());
            b->setFont(songFont(9));
        }
}

QPushButton* NetCtrlBox::channelButton(ChannelKey key, int index) const
{
    return static_cast<QPushButton*>(m_groups[int(key)]->button(index));
}

void NetCtrlBox::AppendLog(const QString& piece)
{
    m_log->AppendLog(piece);
}

QString NetCtrlBox::logText() const
{
    return m_log->logText();
}

void NetCtrlBox::setLamps(const LampStates& lamps)
{
    for (int k = 0; k < ChannelCount; ++k) {
        const Lamp state = lamps[k] ? Lamp::On : Lamp::Off;
        if (state == m_lampState[k])
            continue; // same picture: no repaint
        m_lampState[k] = state;
        m_lamps[k]->setPixmap(lamps[k] ? m_pictures.on() : m_pictures.off());
        m_lamps[k]->setAccessibleDescription(lamps[k] ? QStringLiteral("开")
                                                      : QStringLiteral("关"));
    }
}

void NetCtrlBox::closeEvent(QCloseEvent* event)
{
    Q_EMIT closed();
    QMainWindow::closeEvent(event);
}
