/*
 * Loads the web page's four files from the program's resources once, at construction, and keeps
 * each one with its content type and an ETag. Requests then look files up by exact path.
 */
#include "daemon/webpage.h"

#include <QCryptographicHash>
#include <QFile>

WebPage::WebPage()
{
    const struct {
        const char* path;
        const char* resource;
        const char* type;
    } files[] = {
        {"/", ":/web/index.html", "text/html; charset=utf-8"},
        {"/app.js", ":/web/app.js", "text/javascript; charset=utf-8"},
        {"/style.css", ":/web/style.css", "text/css; charset=utf-8"},
        {"/icon.svg", ":/web/icon.svg", "image/svg+xml"},
    };
    for (const auto& f : files) {
        QFile file(QString::fromLatin1(f.resource));
        // qFatal ends the process, so a WebPage never exists with a file missing.
        if (!file.open(QIODevice::ReadOnly))
            qFatal("the web page's %s is missing from the program", f.resource);
        WebFile w;
        w.contentType = f.type;
        w.body = file.readAll();
        // The ETag is the first 32 hex digits of the body's SHA-256, in quotes, so it changes
        // whenever the content does.
        w.etag = '"' + QCryptographicHash::hash(w.body, QCryptographicHash::Sha256).toHex().left(32) + '"';
        m_files.insert(QString::fromLatin1(f.path), w);
    }
}

const WebFile* WebPage::file(const QString& path) const
{
    const auto it = m_files.constFind(path);
    // m_files is only written in the constructor, so the returned pointer stays valid for as long
    // as this WebPage lives.
    return it == m_files.constEnd() ? nullptr : &*it;
}
