// Live level meters of the chosen device: for its microphone and its speakers
// an input and an output bar (RMS with a peak-hold mark) and the noise-floor
// difference between output and input ("noise −14 dB"). Devices are the
// entries whose levels arrive (named in the chooser by the entry's
// "DeviceName" when the host publishes it); one that stays silent for
// kDeviceTimeoutMs leaves. With no device the panel hides itself; with several a chooser
// appears. Bars move smoothly: they rise at once and fall at kFallDbPerSecond,
// peaks hold for kPeakHoldMs. Main thread only: a MeterSource delivers from
// other threads through take(), which posts.
#pragma once

#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace tavio::qt {

// One reading as the host publishes it (dBFS).
struct LevelReading {
    uint64_t entryID = 0;
    bool speakers = false;   // false: the microphone
    double inRms = -120, inPeak = -120, inFloor = -120;
    double outRms = -120, outPeak = -120, outFloor = -120;
};

// A horizontal bar over -60 .. 0 dBFS with a peak-hold mark.
class LevelBar : public QWidget {
public:
    static constexpr double kMinDb = -60.0;
    static constexpr double kFallDbPerSecond = 24.0;
    static constexpr int kPeakHoldMs = 1500;

    LevelBar();
    void setTarget(double rmsDb, double peakDb);
    // Advances the display by `ms` of animation.
    void step(int ms);
    void clear();
    double shownDb() const { return m_shown; }
    double peakHoldDb() const { return m_peak; }
    QSize sizeHint() const override { return {220, 14}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double m_target = -120, m_shown = -120, m_peak = -120;
    int m_peakAgeMs = 0;
};

class MeterPanel : public QWidget {
public:
    static constexpr int kFrameMs = 33;           // the bars' animation rate
    static constexpr int kDeviceTimeoutMs = 2000;

    MeterPanel();

    // Any thread: hands a reading to the main thread.
    void take(const LevelReading& r);
    // Main thread: applies a reading now.
    void apply(const LevelReading& r);

    // The devices seen, in entry order; the chosen one is shown.
    int deviceCount() const { return static_cast<int>(m_devices.size()); }
    uint64_t chosenEntry() const;

    QComboBox* chooser;
    LevelBar *micIn, *micOut, *speakersIn, *speakersOut;
    QLabel *micNoise, *speakersNoise;
    QWidget *micRow, *speakersRow;

private:
    struct Device {
        LevelReading mic, speakers;
        bool hasMic = false, hasSpeakers = false;
        qint64 lastSeenMs = 0;
        QString name;   // the host's "DeviceName", when it publishes one
    };
    void frame();
    void rebuildChooser();
    void display(const Device& d);

    std::map<uint64_t, Device> m_devices;
    QTimer m_frame;
    QElapsedTimer m_clock;
};

// Where the readings come from: the host on D-Bus (when built in), or a test.
class MeterSource {
public:
    virtual ~MeterSource() = default;
};
// Subscribes to the host's levels on the session bus for `panel` (which must
// outlive the source); null when this build has no D-Bus.
std::unique_ptr<MeterSource> MakeDBusMeterSource(MeterPanel& panel);

// "noise −14 dB": the output floor against the input floor, rounded to 1 dB.
QString NoiseText(double inFloorDb, double outFloorDb);

}  // namespace tavio::qt
