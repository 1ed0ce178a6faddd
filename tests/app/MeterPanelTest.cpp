// The live meters of the window, driven by a test signal source that delivers
// readings from its own thread as the host's subscription does: hidden without
// a device, a chooser with several, the noise text, smooth falls and peak hold,
// and a device that stops reporting leaves.
#include "AppFixture.h"
#include "app/MeterPanel.h"
#include "app/PaneWindow.h"

#include <QElapsedTimer>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

namespace tavio::test {
namespace {

using qt::LevelReading;
using qt::MeterPanel;

// Delivers readings to the panel from a thread of its own at about 15 Hz; the
// reading for each tick comes from `make` (tick count in, reading out).
class TestSignalSource {
public:
    TestSignalSource(MeterPanel& panel, std::function<LevelReading(int)> make) : m_make(std::move(make)) {
        m_thread = std::thread([this, &panel] {
            for (int tick = 0; !m_stop.load(); ++tick) {
                panel.take(m_make(tick));
                std::this_thread::sleep_for(std::chrono::milliseconds(66));
            }
        });
    }
    ~TestSignalSource() {
        m_stop = true;
        m_thread.join();
    }

private:
    std::function<LevelReading(int)> m_make;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The panel inside a shown window, as in the settings window.
struct ShownPanel {
    ShownPanel() {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(panel = new MeterPanel);
        window.show();
    }
    QWidget window;
    MeterPanel* panel;
};

LevelReading Reading(uint64_t entry, bool speakers, double rms, double floorIn, double floorOut) {
    LevelReading r;
    r.entryID = entry;
    r.speakers = speakers;
    r.inRms = rms;
    r.inPeak = rms + 3;
    r.inFloor = floorIn;
    r.outRms = rms - 6;
    r.outPeak = rms - 3;
    r.outFloor = floorOut;
    return r;
}

TEST(MeterPanel, HiddenWithoutADeviceShownWhileOneReportsAndGoneAfterItStops) {
    ShownPanel shown;
    MeterPanel& panel = *shown.panel;
    EXPECT_FALSE(panel.isVisible());
    {
        TestSignalSource source(panel, [](int) { return Reading(7, false, -23.0, -60.0, -74.0); });
        ASSERT_TRUE(QTest::qWaitFor([&] { return panel.isVisible(); }, 2000));
        EXPECT_EQ(panel.deviceCount(), 1);
        EXPECT_FALSE(panel.chooser->isVisible());     // one device: no chooser
        EXPECT_TRUE(panel.micRow->isVisible());
        EXPECT_FALSE(panel.speakersRow->isVisible());  // this device has no speakers stream
        EXPECT_EQ(panel.micNoise->text(), QStringLiteral("noise \u221214 dB"));
        EXPECT_NEAR(panel.micIn->shownDb(), -23.0, 0.5);
        EXPECT_NEAR(panel.micIn->peakHoldDb(), -20.0, 1e-9);
        EXPECT_NEAR(panel.micOut->shownDb(), -29.0, 0.5);
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return !panel.isVisible(); }, MeterPanel::kDeviceTimeoutMs + 1500));
    EXPECT_EQ(panel.deviceCount(), 0);
}

TEST(MeterPanel, NoiseTextRoundsTheFloorDifference) {
    const struct {
        double in, out;
        const char* text;
    } cases[] = {{-60, -74, "noise \u221214 dB"}, {-60.2, -60.4, "noise 0 dB"}, {-70, -65.4, "noise +5 dB"},
                 {-120, -120, "noise 0 dB"}, {-40.5, -52.0, "noise \u221212 dB"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(qt::NoiseText(c.in, c.out).toStdString(), c.text);
    }
}

// A loud stretch, then quiet: the bar rises at once, falls at the set rate
// (never jumps down), and the peak mark holds before it falls too.
TEST(MeterPanel, BarsFallSmoothlyAndPeaksHold) {
    ShownPanel shown;
    MeterPanel& panel = *shown.panel;
    std::atomic<bool> loud{true};
    TestSignalSource source(panel, [&](int) { return Reading(1, true, loud ? -10.0 : -50.0, -60, -70); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.speakersIn->shownDb() > -10.5; }, 2000));
    EXPECT_TRUE(panel.speakersRow->isVisible());
    loud = false;
    QElapsedTimer sinceLoud;
    sinceLoud.start();
    QTest::qWait(150);
    double last = panel.speakersIn->shownDb();
    EXPECT_GT(last, -50.0 + 10);   // still on its way down
    for (int i = 0; i < 10; ++i) {
        QElapsedTimer step;
        step.start();
        QTest::qWait(100);
        const double now = panel.speakersIn->shownDb();
        // Never faster than the fall rate over the time that passed (plus one frame).
        EXPECT_LE(now, last);
        EXPECT_GE(now, last - qt::LevelBar::kFallDbPerSecond * (static_cast<double>(step.elapsed()) + MeterPanel::kFrameMs) / 1000.0 - 0.01);
        last = now;
        if (sinceLoud.elapsed() < qt::LevelBar::kPeakHoldMs - 200) {
            EXPECT_NEAR(panel.speakersIn->peakHoldDb(), -7.0, 1e-9);   // the loud peak holds
        }
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return panel.speakersIn->shownDb() <= -49.9; }, 3000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return panel.speakersIn->peakHoldDb() < -40.0; }, 4000));
}

TEST(MeterPanel, ChooserWithSeveralDevicesShowsTheChosenOne) {
    ShownPanel shown;
    MeterPanel& panel = *shown.panel;
    TestSignalSource a(panel, [](int) { return Reading(3, false, -20.0, -50, -60); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.deviceCount() == 1; }, 2000));
    EXPECT_FALSE(panel.chooser->isVisible());
    TestSignalSource b(panel, [](int t) { return Reading(9, t % 2 == 1, -40.0, -70, -72); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.deviceCount() == 2; }, 2000));
    EXPECT_TRUE(panel.chooser->isVisible());
    ASSERT_EQ(panel.chooser->count(), 2);
    EXPECT_EQ(panel.chosenEntry(), 3u);
    QTest::qWait(200);
    EXPECT_NEAR(panel.micIn->shownDb(), -20.0, 0.5);
    EXPECT_EQ(panel.micNoise->text(), QStringLiteral("noise \u221210 dB"));
    EXPECT_FALSE(panel.speakersRow->isVisible());

    panel.chooser->setCurrentIndex(1);
    EXPECT_EQ(panel.chosenEntry(), 9u);
    EXPECT_TRUE(QTest::qWaitFor([&] { return panel.speakersRow->isVisible(); }, 1000));
    QTest::qWait(200);
    EXPECT_NEAR(panel.micIn->shownDb(), -40.0, 0.5);   // cleared on the switch, not falling from -20
    EXPECT_EQ(panel.micNoise->text(), QStringLiteral("noise \u22122 dB"));
}

TEST(MeterPanel, WindowStaysUsableWithTheMetersHidden) {
    qt::PaneWindow window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_FALSE(window.meters->isVisible());
    EXPECT_TRUE(window.tabView->isVisible());
    window.meters->apply(Reading(5, false, -30, -60, -60));
    EXPECT_TRUE(window.meters->isVisible());
}

}  // namespace
}  // namespace tavio::test

namespace tavio::test {
namespace {

// The window's chooser names a device by the name its host publishes, and
// numbers the others.
TEST_F(AppTest, MeterChooserNamesDevicesByTheirPublishedName) {
    plugins[0]->setProperty("DeviceName", "Desk headset");
    app->load();
    qt::PaneWindow& w = window();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    for (auto* p : plugins) {
        LevelReading r;
        r.entryID = p->getRegistryEntryID();
        w.meters->apply(r);
    }
    ASSERT_EQ(w.meters->chooser->count(), 2);
    EXPECT_TRUE(w.meters->chooser->isVisible());
    QStringList names;
    for (int i = 0; i < 2; ++i) names << w.meters->chooser->itemText(i);
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("Desk headset"), QStringLiteral("Device 2")}));
}

}  // namespace
}  // namespace tavio::test
