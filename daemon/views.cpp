/*
 * Builds the JSON objects that describe a box, one of its channels, and a logged event. BoxJson
 * nests one ChannelJson per channel. The helpers turn invalid times and empty texts into JSON null
 * rather than empty strings.
 */
#include "daemon/views.h"

#include "app/channel.h"
#include "daemon/boxworker.h"
#include "daemon/events.h"

#include <QJsonArray>

namespace {

QJsonValue timeOrNull(const QDateTime& t)
{
    // Turns an invalid time into null. A valid one is converted to UTC and written in ISO form
    // with milliseconds.
    return t.isValid() ? QJsonValue(t.toUTC().toString(Qt::ISODateWithMs)) : QJsonValue();
}

QJsonValue textOrNull(const QString& text)
{
    // Turns empty text into null, so "nothing recorded" is not shown as an empty string.
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
}

} // namespace

QJsonObject ChannelJson(const BoxWorker& box, int index)
{
    const ChannelState& c = box.channels()[index];
    // Channels are numbered from 1 in JSON but indexed from 0 here. labels.value gives an empty
    // string when there is no label at that index, and the label is trimmed.
    return QJsonObject{{QStringLiteral("channel"), index + 1},
                       {QStringLiteral("label"), box.config().labels.value(index).trimmed()},
                       {QStringLiteral("state"), StateText(c.on)},
                       {QStringLiteral("changed"), timeOrNull(c.changed)},
                       {QStringLiteral("changed_by"), textOrNull(c.changedBy)}};
}

QJsonObject BoxJson(const BoxWorker& box)
{
    QJsonArray channels;
    // Always lists all ChannelCount channels, in index order.
    for (int i = 0; i < ChannelCount; ++i)
        channels.append(ChannelJson(box, i));
    const BoxConfig& c = box.config();
    return QJsonObject{
        {QStringLiteral("name"), c.name},
        {QStringLiteral("address"), c.address},
        {QStringLiteral("transport"), c.tcp ? QStringLiteral("tcp") : QStringLiteral("udp")},
        {QStringLiteral("mode"),
         box.mode() == ChannelMode::Paired ? QStringLiteral("paired") : QStringLiteral("single")},
        {QStringLiteral("up"), box.isUp()},
        {QStringLiteral("last_reply"), timeOrNull(box.lastReply())},
        {QStringLiteral("channels"), channels}};
}

QJsonObject EventJson(const Event& e)
{
    // The id is handed over as qint64, the widest integer QJsonValue takes. Only "from" and "time"
    // can become null; box, action, by and result stay strings even when empty.
    return QJsonObject{{QStringLiteral("id"), qint64(e.id)},
                       {QStringLiteral("time"), timeOrNull(e.time)},
                       {QStringLiteral("box"), e.box},
                       {QStringLiteral("channel"), e.channel},
                       {QStringLiteral("action"), e.action},
                       {QStringLiteral("by"), e.by},
                       {QStringLiteral("from"), textOrNull(e.from)},
                       {QStringLiteral("result"), e.result}};
}
