// The pane application with its real window, real plug-in objects registered in this process's
// registry, and a private settings folder; helpers that act as the user does.
#pragma once

#include "KorvaneUSBAudioPlugin/KorvaneUSBAudioPlugin.h"
#include "app/PaneApplication.h"
#include "platform/IORegistry.h"
#include "platform/RegistryTransport.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QObject>
#include <QStyleOptionButton>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <stdlib.h>

namespace tavio::test {

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavio-app-XXXXXX").string();
        // mkdtemp() writes the chosen name over the X's, so it needs a writable buffer, and the
        // final path is read back from it.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        // The error_code overload reports a failure through ec; an exception leaving a destructor
        // would end the test process.
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

// A file that is missing or cannot be opened gives an empty vector, because the failed stream is
// at its end from the start.
inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// 32-bit little-endian word at a byte offset of the settings file.
inline int32_t WordAt(const std::vector<uint8_t>& bytes, size_t offset) {
    // The word is built unsigned so that shifting into the top bit is well defined, then
    // converted. Bytes FE FF FF FF give 0xFFFFFFFE, which is -2. at() throws if the file is too
    // short.
    uint32_t u = 0;
    for (size_t b = 0; b < 4; ++b) u |= static_cast<uint32_t>(bytes.at(offset + b)) << (8 * b);
    return static_cast<int32_t>(u);
}

// A click on the box's indicator, where a user clicks.
inline void ClickIndicator(QCheckBox* box) {
    // The box can be much wider than its indicator, so the style is asked where the indicator
    // lies.
    QStyleOptionButton option;
    option.initFrom(box);
    const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
    QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, indicator.center());
}

// Opens the pop-up's list, moves to item index and takes it with Return, as from the keyboard.
inline void ChooseItem(QComboBox* combo, int index) {
    // Going through the list makes the combo emit activated(), which Qt sends for a user's choice
    // but not for setCurrentIndex() on the combo itself.
    combo->showPopup();
    QAbstractItemView* list = combo->view();
    list->setCurrentIndex(list->model()->index(index, 0));
    QTest::keyClick(list, Qt::Key_Return);
}

// Records the addresses the desktop would open.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    std::vector<std::string> opened;
public Q_SLOTS:
    // setUrlHandler() finds this slot by the name "open", so the two must be renamed together.
    void open(const QUrl& url) { opened.push_back(url.toString().toStdString()); }
};

// Sets up in order: transport and socket path, then the plug-ins, then the application, so the
// plug-ins exist before the window does. The destructor undoes this in reverse.
class AppTest : public ::testing::Test {
protected:
    static constexpr int kPlugins = 2;

    AppTest() {
        SetRegistryTransport(MakeInProcessRegistryTransport());
        // The path lies in the new, empty folder, so no daemon can be listening there. The setting
        // is static and outlives the fixture, which is why the destructor restores it.
        com_Korvane_driver_TavioUSBAudioPlugin::setDaemonSocketPath(folder.path + "/no-daemon.socket");
        for (int i = 0; i < kPlugins; ++i) addPlugin();
        app = std::make_unique<qt::PaneApplication>();
        app->pane().setSettingsFolder(folder.path + "/tavio");
        // "file" and "javascript" are caught too, so a test can see an attempt to open such an
        // address and the real desktop is not reached.
        for (const char* scheme : {"http", "https", "file", "javascript"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &urls, "open");
    }
    ~AppTest() override {
        for (const char* scheme : {"http", "https", "file", "javascript"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
        // The application goes before the plug-ins, so no window is left that could still use them
        // when they are released.
        app.reset();
        for (auto* p : plugins) {
            p->pluginStop();
            p->terminate();
            // Gives up the reference that new created in addPlugin(). Callers of addPlugin() only
            // borrow the pointer and must not release it.
            p->release();
        }
        com_Korvane_driver_TavioUSBAudioPlugin::setDaemonSocketPath(kTavioDaemonSocketPath);
    }

    com_Korvane_driver_TavioUSBAudioPlugin* addPlugin() {
        auto* p = new com_Korvane_driver_TavioUSBAudioPlugin();
        // The last argument is read before the push_back, so the plug-ins are numbered 1, 2 and so
        // on, and no two share a number.
        EXPECT_EQ(p->pluginInit(nullptr, com_Korvane_driver_TavioUSBAudioPlugin::supportedVendorID(),
                                static_cast<uint16_t>(plugins.size() + 1)),
                  kIOReturnSuccess);
        plugins.push_back(p);
        return p;
    }

    // What a plug-in object publishes for a switch key: 1, 0, or -1 when absent.
    static int PublishedSwitch(const IORegistryEntry* e, const char* key) {
        // A property of another type also gives -1, since the cast then yields null.
        auto* b = safeMetaCast<OSBoolean>(e->getProperty(key));
        return b ? (b->isTrue() ? 1 : 0) : -1;
    }
    static std::optional<int32_t> PublishedBand(const IORegistryEntry* e, int n) {
        const std::string key = "EQ" + std::to_string(n);
        auto* num = safeMetaCast<OSNumber>(e->getProperty(key.c_str()));
        if (!num) return std::nullopt;
        // The number is read as unsigned and converted back, so a negative band survives:
        // 4294967290 becomes -6.
        return static_cast<int32_t>(num->unsigned32BitValue());
    }

    // Reads the file again on every call, so a test can compare its contents before and after an
    // action.
    std::vector<uint8_t> settingsBytes() const { return ReadFileBytes(app->pane().settingsFilePath()); }
    qt::PaneWindow& window() { return app->window(); }

    TempFolder folder;
    std::vector<com_Korvane_driver_TavioUSBAudioPlugin*> plugins;
    UrlRecorder urls;
    std::unique_ptr<qt::PaneApplication> app;
};

}  // namespace tavio::test
