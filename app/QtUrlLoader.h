// Asynchronous URL loading on QNetworkAccessManager for the pane's update check. Loads http://
// and https:// addresses; anything else cannot be started. The request's time-out is the
// transfer time-out (a connection silent that long fails). At most kReadChunkBytes are
// buffered by the reply between deliveries, and data reaches the delegate in pieces of at most
// that size, so a response that never ends costs bounded memory until the delegate stops it
// (the pane stops past its response size bound).
// An HTTP status other than success is not a failure: its body is delivered like any other;
// only transport failures (refused, unreachable, timed out, cut off) end in didFailWithError.
// Main thread only; every callback arrives from the Qt event loop.
#pragma once

#include "TavioEffects/UrlLoading.h"

#include <QNetworkAccessManager>

#include <memory>

namespace tavio::qt {

class QtUrlLoader : public UrlLoader {
public:
    static constexpr qint64 kReadChunkBytes = 16 * 1024;

    QtUrlLoader();
    ~QtUrlLoader() override;
    std::unique_ptr<UrlConnection> start(const UrlRequest& request, UrlConnectionDelegate& delegate) override;
    QNetworkAccessManager& manager() { return *m_manager; }

private:
    std::unique_ptr<QNetworkAccessManager> m_manager;
};

}  // namespace tavio::qt
