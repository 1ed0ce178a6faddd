// tavio-effects: the settings pane of the Tavio audio enhancements as a desktop application.
#include "app/PaneApplication.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QPixmap>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tavio-effects"));
    QApplication::setApplicationVersion(QStringLiteral(TAVIO_APP_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Settings of the Tavio USB headset audio enhancements."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption settingsOption(
        QStringLiteral("settings-folder"),
        QStringLiteral("Folder of the settings file (default: $XDG_CONFIG_HOME/tavio)."), QStringLiteral("folder"));
    const QCommandLineOption serverOption(
        QStringLiteral("update-server"),
        QStringLiteral("Update check server, http://host[:port] (default: $TAVIO_UPDATE_SERVER or the build's)."),
        QStringLiteral("url"));
    const QCommandLineOption registryOption(
        QStringLiteral("registry"),
        QStringLiteral("Where the plug-in objects are reached: dbus or in-process (default: %1).")
            .arg(QString::fromLatin1(tavio::qt::DefaultRegistryTransport())),
        QStringLiteral("transport"));
    const QCommandLineOption tabOption(QStringLiteral("tab"), QStringLiteral("Tab to show first (0 or 1)."),
                                       QStringLiteral("index"));
    const QCommandLineOption screenshotOption(
        QStringLiteral("screenshot"),
        QStringLiteral("Load, save a picture of the window as PNG and quit; repeated, one picture every 0.5 s."),
        QStringLiteral("file"));
    const QCommandLineOption delayOption(QStringLiteral("screenshot-delay"),
                                         QStringLiteral("Wait this long before the first picture (ms)."),
                                         QStringLiteral("ms"), QStringLiteral("0"));
    parser.addOptions({settingsOption, serverOption, registryOption, tabOption, screenshotOption, delayOption});
    parser.process(app);

    const std::string transport = parser.isSet(registryOption) ? parser.value(registryOption).toStdString()
                                                               : tavio::qt::DefaultRegistryTransport();
    if (!tavio::qt::SelectRegistryTransport(transport)) {
        std::fprintf(stderr, "tavio-effects: registry transport \"%s\" is not available\n", transport.c_str());
        return 2;
    }

    tavio::qt::PaneApplication pane;
    // The live levels come from the host on the bus.
    const auto meterSource = transport == "dbus" ? tavio::qt::MakeDBusMeterSource(*pane.window().meters) : nullptr;
    if (parser.isSet(settingsOption)) pane.pane().setSettingsFolder(parser.value(settingsOption).toStdString());
    if (parser.isSet(serverOption)) pane.pane().setUpdateServer(parser.value(serverOption).toStdString());
    pane.load();
    if (parser.isSet(tabOption)) pane.window().tabView->setCurrentIndex(parser.value(tabOption).toInt());

    if (parser.isSet(screenshotOption)) {
        pane.window().adjustSize();
        pane.window().show();
        QApplication::processEvents();
        bool saved = true;
        int waitMs = parser.value(delayOption).toInt();
        for (const QString& file : parser.values(screenshotOption)) {
            QElapsedTimer waited;
            waited.start();
            while (waited.elapsed() < waitMs) QApplication::processEvents(QEventLoop::AllEvents, 10);
            pane.window().adjustSize();
            saved = pane.window().grab().save(file, "PNG") && saved;
            waitMs = 500;
        }
        pane.window().hide();
        return saved ? 0 : 1;
    }
    pane.window().show();
    return QApplication::exec();
}
