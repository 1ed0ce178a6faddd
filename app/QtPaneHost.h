// The pane's host on Qt: repeating timers on the Qt event loop (QTimer), alert sheets as
// window-modal QMessageBoxes on the window of a control, the bundle information compiled into
// the app, and opening a download address with the desktop's default handler
// (QDesktopServices::openUrl), for http:// and https:// addresses of printable ASCII only.
// Main thread only: every callback it delivers (timer actions, sheet endings) runs there.
#pragma once

#include "TavioEffects/PaneHost.h"

#include <QObject>

#include <map>
#include <memory>
#include <string>

namespace tavio::qt {

// The pane's bundle: identifier "com.korvane.tavioeffects.pref", "CFBundleVersion" (the CMake
// project version), "NSHumanReadableCopyright" in the localized dictionary.
class CompiledBundle : public Bundle {
public:
    CompiledBundle(std::map<std::string, std::string> info, std::map<std::string, std::string> localized)
        : m_info(std::move(info)), m_localized(std::move(localized)) {}
    std::optional<std::string> infoValue(const std::string& key) const override { return Find(m_info, key); }
    std::optional<std::string> localizedInfoValue(const std::string& key) const override {
        return Find(m_localized, key);
    }
    // The table compiled into this app.
    static std::shared_ptr<const CompiledBundle> Pane();

private:
    static std::optional<std::string> Find(const std::map<std::string, std::string>& m, const std::string& key);
    std::map<std::string, std::string> m_info, m_localized;
};

class QtPaneHost : public PaneHost {
public:
    QtPaneHost();
    ~QtPaneHost() override;

    std::unique_ptr<Timer> scheduledTimer(double intervalSeconds, std::function<void()> action) override;
    // The box gets the object name "updateSheet"; closing it without a button counts as the
    // alternate button when there is one, else as the default button.
    void beginSheet(const Alert& alert, Control& onWindowOf, std::function<void(int returnCode)> didEnd) override;
    std::shared_ptr<const Bundle> bundleWithIdentifier(const std::string& identifier) override;
    // Refuses anything but an http:// or https:// address of printable ASCII with a host.
    void openURL(const std::string& address) override;

private:
    std::unique_ptr<QObject> m_owner;  // parent of the timers; they go with the host
};

}  // namespace tavio::qt
