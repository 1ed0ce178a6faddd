/*
 * Runs a GET request and turns the reply's signals into delegate calls in a fixed order: one
 * response, then data pieces, then either a finish or a failure. A failure may come without a
 * response before it. The delegate may destroy the connection inside any of these calls, so a
 * shared flag is checked before the object is touched again. The delegate is held by reference and
 * must outlive the connection.
 */
#include "app/QtUrlLoader.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include <cmath>

namespace tavio::qt {

namespace {

// Errors that mean the server answered: its body is content.
bool IsHttpStatusError(QNetworkReply::NetworkError e) {
    // Qt groups these codes in two ranges, content errors and server errors; a 404, for example,
    // arrives as ContentNotFoundError in the first.
    return (e >= QNetworkReply::ContentAccessDenied && e <= QNetworkReply::UnknownContentError) ||
           (e >= QNetworkReply::InternalServerError && e <= QNetworkReply::UnknownServerError);
}

class QtUrlConnection : public UrlConnection {
public:
    QtUrlConnection(QNetworkReply* reply, UrlConnectionDelegate& delegate)
        : m_reply(reply), m_delegate(delegate), m_context(new QObject) {
        m_reply->setReadBufferSize(QtUrlLoader::kReadChunkBytes);
        QObject::connect(m_reply, &QNetworkReply::metaDataChanged, m_context, [this] { respond(); });
        QObject::connect(m_reply, &QNetworkReply::readyRead, m_context, [this] { deliver(); });
        QObject::connect(m_reply, &QNetworkReply::finished, m_context, [this] { finish(); });
    }

    ~QtUrlConnection() override {
        // May run inside one of this connection's own callbacks: nothing is deleted at once.
        *m_alive = false;
        if (m_reply) {
            // Must come before abort(), which emits finished() and would otherwise call back into
            // the connection being destroyed.
            QObject::disconnect(m_reply, nullptr, m_context, nullptr);
            if (m_reply->isRunning()) m_reply->abort();
            m_reply->deleteLater();
        }
        m_context->deleteLater();
    }

private:
    // Each returns false when the delegate destroyed this connection.
    bool respond() {
        if (m_responded) return true;
        // Set before the call: metaDataChanged and deliver() both lead here, and the delegate must
        // see one response.
        m_responded = true;
        // A local copy keeps the flag readable after the delegate has destroyed this object and
        // its members.
        const auto alive = m_alive;
        m_delegate.didReceiveResponse(*this);
        return *alive;
    }

    bool deliver() {
        if (!m_reply) return false;
        if (!respond()) return false;
        const auto alive = m_alive;
        // A 40 KB backlog goes out as pieces of at most 16 KB. The reply is checked again each
        // round because the delegate's code may have run in between.
        while (m_reply && m_reply->bytesAvailable() > 0) {
            const QByteArray chunk = m_reply->read(QtUrlLoader::kReadChunkBytes);
            // A read that yields nothing ends the loop, which could otherwise spin without
            // progress.
            if (chunk.isEmpty()) break;
            m_delegate.didReceiveData(*this, reinterpret_cast<const uint8_t*>(chunk.constData()),
                                      static_cast<size_t>(chunk.size()));
            if (!*alive) return false;
        }
        return true;
    }

    void finish() {
        if (!m_reply || m_finished) return;
        m_finished = true;
        const QNetworkReply::NetworkError error = m_reply->error();
        const bool answered = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
        if (error == QNetworkReply::NoError || (answered && IsHttpStatusError(error))) {
            // Hands over what is still buffered before the end is reported, and announces the
            // response even when the body is empty.
            if (!deliver()) return;
            m_delegate.didFinishLoading(*this);
        } else {
            m_delegate.didFailWithError(*this, m_reply->errorString().toStdString());
        }
    }

    QPointer<QNetworkReply> m_reply;
    UrlConnectionDelegate& m_delegate;
    QObject* m_context;  // receiver of the reply's signals; deleted after the connection
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    bool m_responded = false;
    bool m_finished = false;
};

}  // namespace

QtUrlLoader::QtUrlLoader() : m_manager(std::make_unique<QNetworkAccessManager>()) {}

QtUrlLoader::~QtUrlLoader() = default;

// Null means nothing was started and the delegate will hear nothing. Destroying the returned
// connection cancels the load.
std::unique_ptr<UrlConnection> QtUrlLoader::start(const UrlRequest& request, UrlConnectionDelegate& delegate) {
    const QUrl url(QString::fromStdString(request.url), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return nullptr;
    if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")) return nullptr;

    QNetworkRequest networkRequest(url);
    networkRequest.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferNetwork);
    const double ms = std::round(request.timeoutSeconds * 1000.0);
    // At least 1 ms, because Qt takes 0 as no time-out at all; 15 s gives 15000.
    networkRequest.setTransferTimeout(ms < 1.0 ? 1 : (ms > 2147483647.0 ? 2147483647 : static_cast<int>(ms)));
    QNetworkReply* reply = m_manager->get(networkRequest);
    if (!reply) return nullptr;
    return std::make_unique<QtUrlConnection>(reply, delegate);
}

}  // namespace tavio::qt
