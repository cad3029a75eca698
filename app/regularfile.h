#pragma once

#include <QFile>
#include <QString>

#include <memory>

// Opens `path` for reading only if it is a regular file (after symbolic links).
// A FIFO, a device or a folder under that name gives nothing, and the open never
// waits: a FIFO swapped in between the check and the open is opened without
// blocking and refused. Files of the working folder are read through this, so
// a stray special file there cannot hang or flood the panel.
std::unique_ptr<QFile> OpenRegularFile(const QString& path);
