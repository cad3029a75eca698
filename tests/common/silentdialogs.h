#pragma once

#include "ui/panel.h"

// Start-up without people: every prompt is cancelled, every usage box closed.
inline Panel::Dialogs SilentDialogs()
{
    return {[](QWidget*, const QString&) { return QString(); }, [](QWidget*, const QString&) {}};
}
