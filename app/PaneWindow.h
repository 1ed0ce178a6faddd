// The pane's view on Qt widgets, as an interface file would build it: a tab view with the
// microphone functions on one tab and the speaker functions with the 10-band equalizer on the
// other ("Speakers", the pane's tabSpeakers), the device count, the update check button and the
// version and copyright texts below. connectTo() hands every outlet to the pane and binds every
// control's action; showing the window calls the pane's willSelect, hiding it willUnselect.
// Main thread only.
#pragma once

#include "TavioEffects/TavioEffectsPref.h"
#include "app/MeterPanel.h"
#include "app/QtControls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>
#include <QWidget>

#include <array>
#include <memory>

namespace tavio::qt {

class PaneWindow : public QWidget {
public:
    // The equalizer sliders run from -12 dB to +12 dB in steps of a tenth.
    static constexpr int kSliderMinimumTenths = -120;
    static constexpr int kSliderMaximumTenths = 120;

    PaneWindow();
    ~PaneWindow() override;

    // Connects every outlet of pane and binds the actions (once); detach() undoes the binding
    // (the controls then call nothing). The pane must stay alive until detach().
    void connectTo(TavioEffectsPref& pane);
    void detach();

    // The widgets, named as the pane's outlets.
    QCheckBox *buttonNoiseCancellation, *buttonLumoraAggressive, *buttonANC, *buttonBeamForming,
        *buttonBeamFormingAggressive, *buttonNoiseCancellationRender, *buttonLumoraAggressiveRender, *buttonEQEnabled,
        *buttonLowLatency, *buttonConstantLatency;
    QPushButton* buttonCheckForUpdates;
    QLabel *textDevices, *textPresetName, *textVersion, *textCopyright, *text12dB, *text0dB, *textn12dB;
    std::array<QLabel*, kNumEQBands> bandLabels;
    std::array<QSlider*, kNumEQBands> sliders;
    QComboBox* popupPresets;
    QTabWidget* tabView;
    QWidget* tabMicrophone;
    QWidget* tabSpeakers;
    // The live levels of the chosen device (hidden while none reports).
    MeterPanel* meters;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QWidget* buildMicrophoneTab();
    QWidget* buildSpeakersTab();
    QWidget* buildEqualizer();
    // Binds a check box's clicks to one of the pane's switch actions.
    std::shared_ptr<QtButton> bind(QAbstractButton* box, void (*action)(TavioEffectsPref&, Button*));

    TavioEffectsPref* m_pane = nullptr;
};

}  // namespace tavio::qt
