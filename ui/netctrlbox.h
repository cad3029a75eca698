#pragma once

#include "app/channel.h"
#include "app/settings.h"
#include "ui/lamppictures.h"

#include <QMainWindow>

#include <array>

class ActivityLogView;
class QAction;
class QButtonGroup;
class QLabel;
class QLineEdit;
class QPushButton;

// The operator's main window. It holds the widgets and forwards clicks as
// signals; it builds no protocol bytes and knows nothing of the link.
class NetCtrlBox : public QMainWindow
{
    Q_OBJECT
public:
    enum class Lamp { Unknown, On, Off };

    explicit NetCtrlBox(QWidget* parent = nullptr);
    ~NetCtrlBox() override;

    QString settingText(Setting s) const;
    void setSettingText(Setting s, const QString& text);

    // Captions "label NN 开关/开机/关机" in 9 points for all 72 channel buttons.
    void setChannelLabels(const QStringList& labels);

    void AppendLog(const QString& piece);
    QString logText() const;
    ActivityLogView* logView() const { return m_log; }

    void setLamps(const LampStates& lamps);
    Lamp lamp(int index) const { return m_lampState[index]; }
    QLabel* lampWidget(int index) const { return m_lamps[index]; }

    QPushButton* channelButton(ChannelKey key, int index) const;

    // Client area below the menu bar, in device-independent pixels.
    static QSize clientSize();

Q_SIGNALS:
    void channelClicked(ChannelKey key, int index);
    void refreshClicked();
    void resetBoxClicked();
    void applyClicked();
    void helpClicked();
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildChannelGroups(QWidget* client);
    void buildRightColumn(QWidget* client);
    void buildLampRow(QWidget* client);
    void setTabOrder();

    std::array<QButtonGroup*, 3> m_groups{};
    std::array<QLabel*, ChannelCount> m_lamps{};
    std::array<Lamp, ChannelCount> m_lampState{};
    ActivityLogView* m_log = nullptr;
    QLineEdit* m_ip = nullptr;
    QLineEdit* m_port = nullptr;
    QLineEdit* m_type = nullptr;
    QLineEdit* m_count = nullptr;
    QPushButton* m_allOn = nullptr;
    QPushButton* m_allOff = nullptr;
    QPushButton* m_allReset = nullptr;
    QPushButton* m_apply = nullptr;
    QPushButton* m_refresh = nullptr;
    LampPictures m_pictures;
};
