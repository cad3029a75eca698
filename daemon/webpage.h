#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

// One file of the web page, as served.
struct WebFile {
    QByteArray contentType;
    QByteArray body;
    // A strong validator from the content, so browsers revalidate cheaply.
    QByteArray etag;
};

// The web page's own files, read once from the program's resources: the page
// at "/", its script, its style sheet and its icon.
class WebPage
{
public:
    WebPage();
    // The file served at `path`; nullptr for any other path.
    const WebFile* file(const QString& path) const;

private:
    QHash<QString, WebFile> m_files;
};
