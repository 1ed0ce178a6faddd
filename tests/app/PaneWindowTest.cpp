// The real window: its controls laid out as the pane's view, every check box click reaching the
// plug-in objects and the settings file, presets and sliders, the equalizer switch, the timer.
#include "AppFixture.h"

#include "settings/EQPresets.h"

#include <QSlider>
#include <QStyleOptionSlider>

#include <cmath>

namespace tavio::test {
namespace {

using qt::PaneWindow;

// Goes from texts to tab contents to pixel geometry, all on one window loaded without a settings
// file. The geometry checks depend on the window being really on screen, because Qt settles sizes
// and positions only when the layout is activated for showing.
TEST_F(AppTest, WindowShowsEveryOutletLaidOutAsThePaneView) {
    app->load();
    PaneWindow& w = window();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));

    EXPECT_EQ(w.windowTitle().toStdString(), "Tavio's Audio Enhancements");
    EXPECT_EQ(w.textDevices->text().toStdString(), "Tavio USB audio device(s) attached: 2");
    EXPECT_EQ(w.buttonNoiseCancellation->text().toStdString(), "Digital noise reduction");
    EXPECT_EQ(w.buttonNoiseCancellationRender->text().toStdString(), "Digital noise reduction");
    EXPECT_EQ(w.textVersion->text().toStdString(), std::string("Version: ") + TAVIO_TEST_VERSION + "ub");
    EXPECT_EQ(app->pane().versionMajor, TAVIO_TEST_VERSION_MAJOR);
    EXPECT_EQ(app->pane().versionMinor, TAVIO_TEST_VERSION_MINOR);
    EXPECT_EQ(app->pane().versionBuild, TAVIO_TEST_VERSION_PATCH);
    EXPECT_NE(w.textCopyright->text().indexOf(QStringLiteral("Korvane")), -1);

    // The pop-up: the title, then the presets in the order of the table.
    ASSERT_EQ(w.popupPresets->count(), 23);
    // Item 0 is the title, so row r of the preset table sits at item r + 1: "Acoustic" is row 0,
    // "R&B" row 15 and "Vocal Booster" row 21, the last of the 23 items.
    EXPECT_EQ(w.popupPresets->itemText(0).toStdString(), "Presets");
    EXPECT_EQ(w.popupPresets->itemText(1).toStdString(), "Acoustic");
    EXPECT_EQ(w.popupPresets->itemText(16).toStdString(), "R&B");
    EXPECT_EQ(w.popupPresets->itemText(22).toStdString(), "Vocal Booster");
    EXPECT_EQ(w.popupPresets->currentIndex(), 0);

    // Two tabs; the equalizer sits on the speakers tab.
    ASSERT_EQ(w.tabView->count(), 2);
    EXPECT_EQ(w.tabView->widget(1), w.tabSpeakers);
    EXPECT_TRUE(w.tabSpeakers->isAncestorOf(w.popupPresets));
    EXPECT_TRUE(w.tabMicrophone->isAncestorOf(w.buttonBeamForming));
    EXPECT_NE(w.text12dB->text().indexOf(QStringLiteral("12 dB")), -1);
    EXPECT_EQ(w.text0dB->text().toStdString(), "0 dB");
    EXPECT_NE(w.textn12dB->text().indexOf(QStringLiteral("12 dB")), -1);

    // Every feature control is shown once the devices are counted; the equalizer starts off.
    w.tabView->setCurrentWidget(w.tabSpeakers);
    // isVisible() is false for a widget on a tab in the back, so the speakers tab has to come
    // forward, and its pending events have to run, before the visibility checks below mean
    // anything.
    QApplication::processEvents();
    for (QWidget* c : std::initializer_list<QWidget*>{w.buttonNoiseCancellationRender, w.buttonLumoraAggressiveRender,
                                                      w.buttonEQEnabled, w.popupPresets, w.text12dB, w.text0dB,
                                                      w.textn12dB})
        EXPECT_TRUE(c->isVisible()) << c->objectName().toStdString();
    EXPECT_FALSE(w.textPresetName->isVisible());
    EXPECT_FALSE(w.popupPresets->isEnabled());

    // Ten vertical sliders from -12 dB to +12 dB, each band label right below its slider,
    // the scale labels left of the first one, +12 dB above -12 dB.
    for (int n = 0; n < kNumEQBands; ++n) {
        SCOPED_TRACE(n);
        QSlider* s = w.sliders[static_cast<size_t>(n)];
        QLabel* label = w.bandLabels[static_cast<size_t>(n)];
        EXPECT_TRUE(s->isVisible());
        EXPECT_FALSE(s->isEnabled());
        EXPECT_EQ(s->orientation(), Qt::Vertical);
        EXPECT_EQ(s->minimum(), PaneWindow::kSliderMinimumTenths);
        EXPECT_EQ(s->maximum(), PaneWindow::kSliderMaximumTenths);
        EXPECT_GE(s->height(), 150);
        // Sliders and labels may have different parents, so both rectangles are mapped into the
        // window's coordinates before they are compared. QRect::bottom() is top + height - 1, so a
        // label that touches its slider has top() == bottom() + 1, inside the allowed -2 to +12.
        const QRect sr(s->mapTo(&w, QPoint(0, 0)), s->size());
        const QRect lr(label->mapTo(&w, QPoint(0, 0)), label->size());
        EXPECT_TRUE(label->isVisible());
        EXPECT_NEAR(sr.center().x(), lr.center().x(), 4);
        EXPECT_GE(lr.top(), sr.bottom() - 2);
        EXPECT_LE(lr.top(), sr.bottom() + 12);
        if (n > 0) {
            const QRect prev(w.sliders[static_cast<size_t>(n - 1)]->mapTo(&w, QPoint(0, 0)),
                             w.sliders[static_cast<size_t>(n - 1)]->size());
            EXPECT_GT(sr.left(), prev.right());  // no two sliders overlap
        }
    }
    const QPoint firstSlider = w.sliders[0]->mapTo(&w, QPoint(0, 0));
    // Maps the label's right edge, not its left, so the whole scale label must lie beside the
    // first slider; an overlap of one pixel still passes.
    EXPECT_LT(w.text12dB->mapTo(&w, QPoint(w.text12dB->width(), 0)).x(), firstSlider.x() + 2);
    EXPECT_LT(w.text12dB->mapTo(&w, QPoint(0, 0)).y(), w.textn12dB->mapTo(&w, QPoint(0, 0)).y());

    const QPixmap picture = w.grab();
    EXPECT_FALSE(picture.isNull());
    EXPECT_GE(picture.width(), 400);
    w.hide();
}

// The eight switch flags, in the settings file's field order.
struct Switches {
    // Kept as 0 or 1 in an int, so that one value compares directly with a published switch and
    // with a word of the file. The two vextor flags are the two modes of one feature and are never
    // both 1 in the steps below.
    int lumora, lumoraAggressive, anc, vextor2, vextor3, lumoraRender, lumoraAggressiveRender, eq;
};

struct ClickStep {
    // Also the trace text, so a failure tells which step of the table it belongs to.
    const char* name;
    // A pointer to member rather than a widget, so the table names a box without needing the
    // window. Null means no click: the step only checks the state as loaded.
    QCheckBox* PaneWindow::*box;
    // The complete state expected after the click, not just the flag that changes, so an unwanted
    // effect on another switch fails too.
    Switches after;
};

// Runs one long session from a table: each step starts from the state the step before left behind.
// Inserting, removing or reordering a step therefore changes the expected flags of the steps after
// it.
TEST_F(AppTest, ClickingEachCheckBoxDrivesThePluginsAndTheSettingsFile) {
    app->load();  // no settings file: capture noise reduction on, the rest off
    window().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window()));
    using W = PaneWindow;
    // A click on a disabled box is expected to repeat the row before it. Beamforming shows the
    // mode change: on gives vextor2 = 1, aggressive moves that to vextor3 = 1 with vextor2 = 0,
    // and aggressive off moves it back. Near the end, capture noise reduction comes on again with
    // aggressive still 0, so the cleared option is not restored.
    const ClickStep steps[] = {
        {"loaded", nullptr, {1, 0, 0, 0, 0, 0, 0, 0}},
        {"ANC on", &W::buttonANC, {1, 0, 1, 0, 0, 0, 0, 0}},
        {"capture aggressive on", &W::buttonLumoraAggressive, {1, 1, 1, 0, 0, 0, 0, 0}},
        {"capture noise reduction off clears aggressive", &W::buttonNoiseCancellation, {0, 0, 1, 0, 0, 0, 0, 0}},
        {"disabled capture aggressive ignores the click", &W::buttonLumoraAggressive, {0, 0, 1, 0, 0, 0, 0, 0}},
        {"disabled aggressive beamforming ignores the click", &W::buttonBeamFormingAggressive,
         {0, 0, 1, 0, 0, 0, 0, 0}},
        {"beamforming on: normal mode", &W::buttonBeamForming, {0, 0, 1, 1, 0, 0, 0, 0}},
        {"aggressive beamforming on", &W::buttonBeamFormingAggressive, {0, 0, 1, 0, 1, 0, 0, 0}},
        {"aggressive beamforming off: back to normal", &W::buttonBeamFormingAggressive, {0, 0, 1, 1, 0, 0, 0, 0}},
        {"beamforming off", &W::buttonBeamForming, {0, 0, 1, 0, 0, 0, 0, 0}},
        {"render noise reduction on", &W::buttonNoiseCancellationRender, {0, 0, 1, 0, 0, 1, 0, 0}},
        {"render aggressive on", &W::buttonLumoraAggressiveRender, {0, 0, 1, 0, 0, 1, 1, 0}},
        {"render noise reduction off clears aggressive", &W::buttonNoiseCancellationRender, {0, 0, 1, 0, 0, 0, 0, 0}},
        {"equalizer on", &W::buttonEQEnabled, {0, 0, 1, 0, 0, 0, 0, 1}},
        {"capture noise reduction on", &W::buttonNoiseCancellation, {1, 0, 1, 0, 0, 0, 0, 1}},
        {"ANC off", &W::buttonANC, {1, 0, 0, 0, 0, 0, 0, 1}},
        {"equalizer off", &W::buttonEQEnabled, {1, 0, 0, 0, 0, 0, 0, 0}},
    };
    PaneWindow& w = window();
    for (const ClickStep& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.box) {
            QCheckBox* box = w.*step.box;
            // The boxes are spread over two tabs and those on the back tab are hidden, so the
            // box's own tab is brought forward, and the switch processed, before the click.
            w.tabView->setCurrentWidget(w.tabMicrophone->isAncestorOf(box) ? w.tabMicrophone : w.tabSpeakers);
            QApplication::processEvents();
            ClickIndicator(box);
        }
        const Switches& s = step.after;
        // The check boxes and their dependencies.
        EXPECT_EQ(w.buttonNoiseCancellation->isChecked(), s.lumora != 0);
        EXPECT_EQ(w.buttonLumoraAggressive->isChecked(), s.lumoraAggressive != 0);
        // The aggressive box depends on its parent: it is enabled exactly while noise reduction is
        // on. The beamforming and render pairs below follow the same rule.
        EXPECT_EQ(w.buttonLumoraAggressive->isEnabled(), s.lumora != 0);
        EXPECT_EQ(w.buttonANC->isChecked(), s.anc != 0);
        // One box stands for both modes: it is checked when either flag is set, while the
        // aggressive box is checked for vextor3 alone.
        EXPECT_EQ(w.buttonBeamForming->isChecked(), s.vextor2 != 0 || s.vextor3 != 0);
        EXPECT_EQ(w.buttonBeamFormingAggressive->isChecked(), s.vextor3 != 0);
        EXPECT_EQ(w.buttonBeamFormingAggressive->isEnabled(), s.vextor2 != 0 || s.vextor3 != 0);
        EXPECT_EQ(w.buttonNoiseCancellationRender->isChecked(), s.lumoraRender != 0);
        EXPECT_EQ(w.buttonLumoraAggressiveRender->isChecked(), s.lumoraAggressiveRender != 0);
        EXPECT_EQ(w.buttonLumoraAggressiveRender->isEnabled(), s.lumoraRender != 0);
        EXPECT_EQ(w.buttonEQEnabled->isChecked(), s.eq != 0);
        for (QSlider* slider : w.sliders) EXPECT_EQ(slider->isEnabled(), s.eq != 0);
        EXPECT_EQ(w.popupPresets->isEnabled(), s.eq != 0);
        // isHidden() looks only at the label's own state, whereas isVisible() would also be false
        // when a parent tab is not in front.
        EXPECT_EQ(!w.textPresetName->isHidden(), s.eq != 0);  // its tab may be in the back
        // What every plug-in object received and published.
        for (const IORegistryEntry* p : plugins) {
            EXPECT_EQ(PublishedSwitch(p, "Lumora"), s.lumora);
            EXPECT_EQ(PublishedSwitch(p, "LumoraAggressive"), s.lumoraAggressive);
            EXPECT_EQ(PublishedSwitch(p, "ANC"), s.anc);
            EXPECT_EQ(PublishedSwitch(p, "Vextor2"), s.vextor2);
            EXPECT_EQ(PublishedSwitch(p, "Vextor3"), s.vextor3);
            EXPECT_EQ(PublishedSwitch(p, "LumoraRender"), s.lumoraRender);
            EXPECT_EQ(PublishedSwitch(p, "LumoraAggressiveRender"), s.lumoraAggressiveRender);
            EXPECT_EQ(PublishedSwitch(p, "EQEnabled"), s.eq);
        }
        // The settings file, written by every action (loading writes nothing).
        const std::vector<uint8_t> file = settingsBytes();
        // With nothing clicked the file must not exist or must be empty, and the offsets below
        // would have nothing to read, so the step ends here.
        if (!step.box) {
            EXPECT_TRUE(file.empty());
            continue;
        }
        // Stops the test on a wrong size, before the words are read by offset. The switches come
        // first, the ten bands fill bytes 32 to 71, and so the ANC word follows at 72.
        ASSERT_EQ(file.size(), 112u);
        EXPECT_EQ(WordAt(file, 0), s.lumora);
        EXPECT_EQ(WordAt(file, 4), s.lumoraAggressive);
        EXPECT_EQ(WordAt(file, 8), s.vextor2);
        EXPECT_EQ(WordAt(file, 12), s.vextor3);
        EXPECT_EQ(WordAt(file, 20), s.lumoraRender);
        EXPECT_EQ(WordAt(file, 24), s.lumoraAggressiveRender);
        EXPECT_EQ(WordAt(file, 28), s.eq);
        EXPECT_EQ(WordAt(file, 72), s.anc);
    }
}

// The latency boxes on the microphone tab: every plug-in object publishes the mode, which is kept
// in its own file beside the settings file (that one is not written by them).
TEST_F(AppTest, LatencyBoxesDriveThePluginsAndTheirOwnFile) {
    app->load();
    PaneWindow& w = window();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    EXPECT_TRUE(w.tabMicrophone->isAncestorOf(w.buttonLowLatency));
    EXPECT_TRUE(w.tabMicrophone->isAncestorOf(w.buttonConstantLatency));
    // Constant latency cannot be chosen until low latency is on, which is why the steps below turn
    // low latency on first.
    EXPECT_FALSE(w.buttonConstantLatency->isEnabled());
    w.tabView->setCurrentWidget(w.tabMicrophone);
    QApplication::processEvents();
    // The last step turns low latency off while constant latency is on. The constant box is then
    // disabled, yet its value stays 1 in the plug-ins and in the file: this option is kept, unlike
    // the aggressive ones, which are cleared with their parent.
    const struct { const char* name; QCheckBox* box; int low, constant; } steps[] = {
        {"low latency on", w.buttonLowLatency, 1, 0},
        {"constant latency on", w.buttonConstantLatency, 1, 1},
        {"low latency off", w.buttonLowLatency, 0, 1},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        ClickIndicator(step.box);
        EXPECT_EQ(w.buttonConstantLatency->isEnabled(), step.low != 0);
        for (const IORegistryEntry* p : plugins) {
            EXPECT_EQ(PublishedSwitch(p, "LowLatency"), step.low);
            EXPECT_EQ(PublishedSwitch(p, "ConstantLatency"), step.constant);
        }
        // Reads the file back from disk instead of asking the pane, so this proves that the click
        // was saved.
        EXPECT_EQ(tavio::ReadLatencyPrefs(app->pane().latencyFilePath()),
                  (tavio::LatencyPrefs{step.low != 0, step.constant != 0}));
        EXPECT_TRUE(settingsBytes().empty());
    }
}

TEST_F(AppTest, ChoosingAPresetMovesTheSlidersAndSendsItsBands) {
    app->load();
    PaneWindow& w = window();
    w.show();
    w.tabView->setCurrentWidget(w.tabSpeakers);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    // The pop-up is disabled while the equalizer is off, so the equalizer has to be switched on
    // before a preset can be chosen.
    ClickIndicator(w.buttonEQEnabled);
    ASSERT_TRUE(w.popupPresets->isEnabled());

    // Two rows written out by hand, then every row of the pane's table.
    struct Row { int item; const char* name; int tenths[kNumEQBands]; };
    // The loop below takes its expected values from the same table that the pane uses, so it
    // cannot notice a wrong number in it. These two rows are independent of the table and can.
    const Row written[] = {
        {17, "Rock", {45, 35, 30, 13, -10, -15, 5, 20, 32, 35}},
        {3, "Bass Reducer", {-60, -45, -40, -30, -15, 0, 0, 0, 0, 0}},
    };
    std::vector<Row> rows(std::begin(written), std::end(written));
    for (int r = 0; r < kNumEQPresets; ++r) {
        // Adds 1 to skip the title item: table row 16 is item 17, "Rock".
        Row row{r + 1, g_EQPresetNames[r], {}};
        for (int n = 0; n < kNumEQBands; ++n) row.tenths[n] = static_cast<int>(g_EQPresets[r][n]);
        rows.push_back(row);
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ChooseItem(w.popupPresets, row.item);
        EXPECT_EQ(w.textPresetName->text().toStdString(), row.name);
        EXPECT_EQ(w.popupPresets->currentIndex(), 0);  // a pull-down: the title stays in view
        const std::vector<uint8_t> file = settingsBytes();
        ASSERT_EQ(file.size(), 112u);
        for (int n = 0; n < kNumEQBands; ++n) {
            SCOPED_TRACE(n);
            QSlider* s = w.sliders[static_cast<size_t>(n)];
            EXPECT_EQ(s->value(), row.tenths[n]);  // the knob, in tenths of a dB
            char tip[32];
            // The tip has one decimal and keeps the sign: -15 tenths reads "-1.5 dB".
            std::snprintf(tip, sizeof tip, "%0.1f dB", row.tenths[n] / 10.0);
            EXPECT_EQ(s->toolTip().toStdString(), tip);
            for (const IORegistryEntry* p : plugins) EXPECT_EQ(PublishedBand(p, n), row.tenths[n]);
            // Each band is a four-byte word from offset 32 on, so band 9 is read at 32 + 36 = 68.
            EXPECT_EQ(WordAt(file, 32 + 4 * static_cast<size_t>(n)), row.tenths[n]);
        }
    }
}

TEST_F(AppTest, MovingASliderSendsOnlyItsBandAndRenamesThePreset) {
    app->load();
    PaneWindow& w = window();
    w.show();
    w.tabView->setCurrentWidget(w.tabSpeakers);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    ClickIndicator(w.buttonEQEnabled);
    ChooseItem(w.popupPresets, 2);  // "Bass Booster": 50 40 30 20 10 0 0 0 0 0
    ASSERT_EQ(w.textPresetName->text().toStdString(), "Bass Booster");

    QSlider* s0 = w.sliders[0];
    s0->setFocus();
    // The slider needs the focus set above to take keys. A page is ten tenths, so the preset's 50
    // becomes 40.
    QTest::keyClick(s0, Qt::Key_PageDown);  // one page: 1 dB down
    EXPECT_EQ(s0->value(), 40);
    for (const IORegistryEntry* p : plugins) {
        EXPECT_EQ(PublishedBand(p, 0), 40);
        EXPECT_EQ(PublishedBand(p, 1), 40);  // the other bands stay as the preset set them
    }
    EXPECT_EQ(w.textPresetName->text().toStdString(), "Manual");
    EXPECT_EQ(s0->toolTip().toStdString(), "4.0 dB");
    EXPECT_EQ(WordAt(settingsBytes(), 32), 40);
    // Ten single steps of one tenth lead from 40 back to 50. All bands then equal the preset
    // again, and its name returns in place of "Manual" without the preset being chosen anew.
    for (int i = 0; i < 10; ++i) QTest::keyClick(s0, Qt::Key_Up);  // back up in tenths
    EXPECT_EQ(s0->value(), 50);
    EXPECT_EQ(w.textPresetName->text().toStdString(), "Bass Booster");

    // A drag counts where the knob is let go: to the top, +12 dB.
    QStyleOptionSlider option;
    // QSlider's own initStyleOption() is protected, so the option is filled by hand. The style
    // needs the range, position and direction to work out where the knob is, and the press must
    // land on the knob to start a drag.
    option.initFrom(s0);
    option.orientation = Qt::Vertical;
    option.upsideDown = true;  // a vertical slider grows upwards
    option.singleStep = s0->singleStep();
    option.pageStep = s0->pageStep();
    option.tickInterval = s0->tickInterval();
    option.minimum = s0->minimum();
    option.maximum = s0->maximum();
    option.sliderPosition = s0->sliderPosition();
    option.sliderValue = s0->value();
    option.tickPosition = s0->tickPosition();
    option.subControls = QStyle::SC_SliderHandle;
    const QRect handle = s0->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, s0);
    QTest::mousePress(s0, Qt::LeftButton, Qt::NoModifier, handle.center());
    QTest::mouseMove(s0, QPoint(handle.center().x(), handle.center().y() - 40));
    // Goes past the top edge of the slider, so the value is held at the maximum, 120 tenths,
    // whatever the slider's height in pixels.
    QTest::mouseMove(s0, QPoint(handle.center().x(), -50));
    QTest::mouseRelease(s0, Qt::LeftButton, Qt::NoModifier, QPoint(handle.center().x(), -50));
    EXPECT_EQ(s0->value(), 120);
    for (const IORegistryEntry* p : plugins) EXPECT_EQ(PublishedBand(p, 0), 120);
    EXPECT_EQ(s0->toolTip().toStdString(), "12.0 dB");

    // Every knob position reaches the plug-ins as the same number of tenths.
    QSlider* s9 = w.sliders[9];
    for (int tenths = s9->minimum(); tenths <= s9->maximum(); ++tenths) {
        // setValue() emits only when the value changes. Band 9 starts at 0 from the preset and the
        // loop starts at the minimum, so every pass is a change and sends its own value.
        s9->setValue(tenths);  // as a user's step does: emits the change
        for (const IORegistryEntry* p : plugins) ASSERT_EQ(PublishedBand(p, 9), tenths);
    }
    EXPECT_EQ(WordAt(settingsBytes(), 32 + 36), s9->maximum());
}

TEST_F(AppTest, LoadedBandsSitOnTheKnobsAndNameTheirPreset) {
    // A saved file with the equalizer on and the "Jazz" bands.
    std::vector<uint8_t> file(112, 0);
    // Writes a word with its low byte first. The cast to unsigned makes the shifts well defined
    // for negative bands: -15 becomes F1 FF FF FF.
    auto put = [&file](size_t offset, int32_t v) {
        for (size_t b = 0; b < 4; ++b) file[offset + b] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * b));
    };
    const int jazz[kNumEQBands] = {40, 30, 15, 20, -15, -15, 0, 12, 30, 40};
    put(28, 1);
    for (size_t n = 0; n < kNumEQBands; ++n) put(32 + 4 * n, jazz[n]);
    // An output stream does not create missing folders; without this the open would fail silently
    // and nothing would be written.
    std::filesystem::create_directories(app->pane().settingsFolder());
    {
        // The enclosing block ends the stream's life, which flushes and closes the file before
        // load() reads it.
        std::ofstream out(app->pane().settingsFilePath(), std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    app->load();
    PaneWindow& w = window();
    // The file was given band values but no name, so the label can only be right if the ten values
    // were matched to a preset.
    EXPECT_EQ(w.textPresetName->text().toStdString(), "Jazz");
    EXPECT_EQ(w.popupPresets->currentText().toStdString(), "Presets");
    for (int n = 0; n < kNumEQBands; ++n) {
        EXPECT_EQ(w.sliders[static_cast<size_t>(n)]->value(), jazz[n]) << n;
        for (const IORegistryEntry* p : plugins) EXPECT_EQ(PublishedBand(p, n), jazz[n]) << n;
    }
    EXPECT_TRUE(w.buttonEQEnabled->isChecked());
    EXPECT_TRUE(w.sliders[0]->isEnabled());
}

TEST_F(AppTest, DiscoveryTimerRunsWhileTheWindowIsShownAndCountsANewDevice) {
    app->load();
    EXPECT_FALSE(app->pane().timerRunning());
    window().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window()));
    EXPECT_TRUE(app->pane().timerRunning());
    ASSERT_EQ(window().textDevices->text().toStdString(), "Tavio USB audio device(s) attached: 2");
    // The device is added after the window has done its first count, so only a later walk can find
    // it. The wait of 6 s leaves 2 s beyond one 4 s period.
    addPlugin();
    // The walk runs every 4 s on the event loop.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return window().textDevices->text() == QStringLiteral("Tavio USB audio device(s) attached: 3"); },
        6000));
    window().hide();
    EXPECT_FALSE(app->pane().timerRunning());
}

TEST_F(AppTest, HostTimerRepeatsOnTheEventLoopUntilInvalidated) {
    int fired = 0;
    std::unique_ptr<Timer> timer = app->host().scheduledTimer(0.01, [&fired] { ++fired; });
    // Waiting for three calls, not one, shows that the timer repeats.
    EXPECT_TRUE(QTest::qWaitFor([&] { return fired >= 3; }, 2000));
    timer->invalidate();
    // The count is taken after invalidate(), and 60 ms is six periods of 10 ms, so a timer still
    // running would raise it.
    const int atStop = fired;
    QTest::qWait(60);
    EXPECT_EQ(fired, atStop);
    // Dropping a running timer's handle stops it as well.
    int fired2 = 0;
    timer = app->host().scheduledTimer(0.01, [&fired2] { ++fired2; });
    // The event loop has not run since the timer was made, so not even a first call may arrive.
    // The reset also ends the timer before fired2, which its callback refers to, goes out of
    // scope.
    timer.reset();
    QTest::qWait(60);
    EXPECT_EQ(fired2, 0);
}

}  // namespace
}  // namespace tavio::test
