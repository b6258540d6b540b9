/*
 * Answers GET requests for the program's own host from the asset table; other requests fail with a
 * code that tells a refused request, an unknown path and unreadable bytes apart.
 */
#include "scheme_handler.hpp"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "asset_table.hpp"

namespace tarvo::host {

void register_app_scheme() {
    QWebEngineUrlScheme scheme(kScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalAccessAllowed |
                    QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

void SchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    if (url.host() != kAppHost || job->requestMethod() != "GET") {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    QString path = url.path();
    if (path.isEmpty() || path == "/") path = "/index.html";
    const Asset* asset = find_asset(path.toStdString());
    if (asset == nullptr) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    auto bytes = asset_bytes(*asset);
    if (!bytes) {
        job->fail(QWebEngineUrlRequestJob::RequestFailed);
        return;
    }
    // The engine reads the reply after this function returns, so the buffer is a child of the job
    // and lives as long as it does.
    auto* buffer = new QBuffer(job);
    buffer->setData(QByteArray(bytes->data(), static_cast<qsizetype>(bytes->size())));
    buffer->open(QIODevice::ReadOnly);
    job->reply(asset->mime, buffer);
}

}  // namespace tarvo::host
