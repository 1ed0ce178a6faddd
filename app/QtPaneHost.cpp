/*
 * Gives the pane its timers, sheets, bundle data and link opening through Qt. Timers are children
 * of a private QObject and are steered through handles returned to the caller, while a message box
 * belongs to the window it covers and deletes itself on closing. Both report back through a stored
 * callback from the event loop, so whatever a callback refers to must live until the handle is
 * dropped or the box has finished.
 */
#include "app/QtPaneHost.h"

#include "TavioEffects/TavioEffectsPref.h"
#include "app/QtControls.h"

#include <QDesktopServices>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

#include <cmath>

#ifndef TAVIO_APP_VERSION
#error "TAVIO_APP_VERSION (the project version) must be defined by the build"
#endif

namespace tavio::qt {

namespace {

constexpr const char* kCopyright = "Copyright \u00a9 2026 Korvane. All rights reserved.";

// The caller's handle on a running QTimer. The QPointer covers the case where the host, and with
// it the timer, is destroyed before the handle.
class QtTimer : public Timer {
public:
    explicit QtTimer(QTimer* timer) : m_timer(timer) {}
    ~QtTimer() override {
        // The handle may go from inside the timer's own action: stop now, delete later.
        if (m_timer) {
            m_timer->stop();
            m_timer->deleteLater();
        }
    }
    void invalidate() override {
        // Only stops the timer; the QTimer object stays until the handle or the host goes.
        if (m_timer) m_timer->stop();
    }

private:
    QPointer<QTimer> m_timer;
};

}  // namespace

std::optional<std::string> CompiledBundle::Find(const std::map<std::string, std::string>& m, const std::string& key) {
    auto it = m.find(key);
    if (it == m.end()) return std::nullopt;
    return it->second;
}

std::shared_ptr<const CompiledBundle> CompiledBundle::Pane() {
    // Built on the first call and shared by every later one.
    static const auto bundle = std::make_shared<const CompiledBundle>(
        std::map<std::string, std::string>{{"CFBundleIdentifier", kPaneBundleIdentifier},
                                           {"CFBundleName", "Tavio Effects"},
                                           {"CFBundleVersion", TAVIO_APP_VERSION}},
        std::map<std::string, std::string>{{"NSHumanReadableCopyright", kCopyright}});
    return bundle;
}

QtPaneHost::QtPaneHost() : m_owner(std::make_unique<QObject>()) {}

QtPaneHost::~QtPaneHost() = default;

std::unique_ptr<Timer> QtPaneHost::scheduledTimer(double intervalSeconds, std::function<void()> action) {
    auto* timer = new QTimer(m_owner.get());
    const double ms = std::round(intervalSeconds * 1000.0);
    // Held between 1 ms and the largest int: 0.0004 s rounds to 0, and a QTimer with interval 0
    // would fire on each pass of the event loop. 0.5 s gives 500.
    timer->setInterval(ms < 1.0 ? 1 : (ms > 2147483647.0 ? 2147483647 : static_cast<int>(ms)));
    // The action is stored in the connection and so lives as long as the QTimer. That is why the
    // handle uses deleteLater(): a direct delete from inside the action would destroy the function
    // while it runs.
    QObject::connect(timer, &QTimer::timeout, timer, [action = std::move(action)] { action(); });
    timer->start();
    // The caller must keep this handle, as dropping it ends the timer.
    return std::make_unique<QtTimer>(timer);
}

void QtPaneHost::beginSheet(const Alert& alert, Control& onWindowOf, std::function<void(int)> didEnd) {
    // Stays null when the control has no widget; the box then has no parent and blocks the whole
    // application instead of one window.
    QWidget* window = nullptr;
    if (auto* holder = dynamic_cast<WidgetHolder*>(&onWindowOf); holder && holder->widget())
        window = holder->widget()->window();

    auto* box = new QMessageBox(window);
    box->setObjectName(QStringLiteral("updateSheet"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    box->setIcon(QMessageBox::Information);
    box->setWindowTitle(QString::fromStdString(alert.messageText));
    box->setText(QString::fromStdString(alert.messageText));
    box->setInformativeText(QString::fromStdString(alert.informativeText));
    QPushButton* defaultButton = box->addButton(QString::fromStdString(alert.defaultButton), QMessageBox::AcceptRole);
    // An empty title means the button is left out, and the null pointer records that for the steps
    // below.
    QPushButton* alternateButton = alert.alternateButton.empty()
                                       ? nullptr
                                       : box->addButton(QString::fromStdString(alert.alternateButton),
                                                        QMessageBox::RejectRole);
    QPushButton* otherButton =
        alert.otherButton.empty() ? nullptr
                                  : box->addButton(QString::fromStdString(alert.otherButton), QMessageBox::ActionRole);
    box->setDefaultButton(defaultButton);
    // Escape and the window's close button act as this button, so it has to match the fallback
    // result in the handler below.
    box->setEscapeButton(alternateButton ? alternateButton : defaultButton);

    QObject::connect(box, &QMessageBox::finished, box,
                     [box, defaultButton, alternateButton, otherButton, didEnd = std::move(didEnd)](int) {
                         // The result is taken from the button pressed, as the number finished()
                         // passes is not meaningful for custom buttons.
                         QAbstractButton* pressed = box->clickedButton();
                         // Covers a box that ends without a known button: with an alternate button
                         // the result is kAlertAlternateReturn, without one kAlertDefaultReturn.
                         int rc = alternateButton ? kAlertAlternateReturn : kAlertDefaultReturn;
                         if (pressed == defaultButton) rc = kAlertDefaultReturn;
                         else if (alternateButton && pressed == alternateButton) rc = kAlertAlternateReturn;
                         else if (otherButton && pressed == otherButton) rc = kAlertOtherReturn;
                         if (didEnd) didEnd(rc);
                     });
    // Returns at once; the answer arrives later through didEnd.
    box->open();
}

std::shared_ptr<const Bundle> QtPaneHost::bundleWithIdentifier(const std::string& identifier) {
    if (identifier != kPaneBundleIdentifier) return nullptr;
    return CompiledBundle::Pane();
}

void QtPaneHost::openURL(const std::string& address) {
    // The pane already refuses other addresses; the check stands here too because this is where
    // an address leaves the app.
    if (!IsOpenableDownloadAddress(address)) return;
    // Latin-1 maps each byte to one character, and strict parsing rejects a malformed address
    // where the default mode would try to repair it.
    const QUrl url(QString::fromLatin1(address.data(), static_cast<qsizetype>(address.size())), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return;
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return;
    QDesktopServices::openUrl(url);
}

}  // namespace tavio::qt
