/*
 * Builds a set of fake controls and wires them to a TavioEffectsPref, so that a test can work the
 * pane without a real window. The constructor creates each control with its name and the shared
 * event log, and connect() then hands the same objects to the pane and points the actions of
 * buttons, sliders and popup back at the pane's handlers. Control thus runs from a fake's action
 * into the pane, while the pane reaches the fakes through the pointers it was given. connect() has
 * to come before any action is expected to reach the pane.
 */
#include "FakePaneHost.h"

namespace tavio::test {

FakeView::FakeView(EventLog& log) {
    // Both helpers capture the log by reference, which is fine because they are used only inside
    // this constructor.
    auto button = [&log](const char* name) { return std::make_shared<FakeButton>(name, log); };
    auto text = [&log](const std::string& name) { return std::make_shared<FakeTextField>(name, log); };
    buttonNoiseCancellation = button("buttonNoiseCancellation");
    buttonLumoraAggressive = button("buttonLumoraAggressive");
    buttonANC = button("buttonANC");
    buttonBeamForming = button("buttonBeamForming");
    buttonBeamFormingAggressive = button("buttonBeamFormingAggressive");
    buttonNoiseCancellationRender = button("buttonNoiseCancellationRender");
    buttonLumoraAggressiveRender = button("buttonLumoraAggressiveRender");
    buttonEQEnabled = button("buttonEQEnabled");
    buttonCheckForUpdates = button("buttonCheckForUpdates");
    buttonLowLatency = button("buttonLowLatency");
    buttonConstantLatency = button("buttonConstantLatency");
    textDevices = text("textDevices");
    textPresetName = text("textPresetName");
    textVersion = text("textVersion");
    textCopyright = text("textCopyright");
    text12dB = text("text12dB");
    text0dB = text("text0dB");
    textn12dB = text("textn12dB");
    // The order is a contract with connect(), which passes these labels on by index: entry 3 is
    // "text250Hz" and goes to setText250Hz.
    static const char* const kBandLabels[10] = {"text31Hz", "text62Hz", "text125Hz", "text250Hz", "text500Hz",
                                                "text1KHz", "text2KHz",  "text4KHz",  "text8KHz",  "text16KHz"};
    for (int n = 0; n < 10; ++n) {
        bandLabels[n] = text(kBandLabels[n]);
        // The index appears both in the name and as the last argument, so slider 3 is "sliderEQ_3"
        // with number 3; connect() must hand it to the setter with the same number.
        sliders[n] = std::make_shared<FakeSlider>("sliderEQ_" + std::to_string(n), log, n);
    }
    popupPresets = std::make_shared<FakePopUp>("popupPresets", log);
    tabView = std::make_shared<FakeViewObject>("tabView", log);
    tabSpeakers = std::make_shared<FakeViewObject>("tabSpeakers", log);
}

void FakeView::connect(TavioEffectsPref& pane) {
    pane.setButtonNoiseCancellation(buttonNoiseCancellation);
    pane.setButtonLumoraAggressive(buttonLumoraAggressive);
    pane.setButtonANC(buttonANC);
    pane.setButtonBeamForming(buttonBeamForming);
    pane.setButtonBeamFormingAggressive(buttonBeamFormingAggressive);
    pane.setButtonNoiseCancellationRender(buttonNoiseCancellationRender);
    pane.setButtonLumoraAggressiveRender(buttonLumoraAggressiveRender);
    pane.setButtonEQEnabled(buttonEQEnabled);
    pane.setButtonCheckForUpdates(buttonCheckForUpdates);
    pane.setButtonLowLatency(buttonLowLatency);
    pane.setButtonConstantLatency(buttonConstantLatency);
    pane.setTextDevices(textDevices);
    pane.setTextPresetName(textPresetName);
    pane.setTextVersion(textVersion);
    pane.setTextCopyright(textCopyright);
    pane.setText12dB(text12dB);
    pane.setText0dB(text0dB);
    pane.setTextn12dB(textn12dB);
    pane.setPopupPresets(popupPresets);
    pane.setTabView(tabView);
    pane.setTabSpeakers(tabSpeakers);
    // Each band has its own setter, so the arrays are unrolled by hand. A swapped index would
    // still compile, yet move the wrong band.
    pane.setSliderEQ_0(sliders[0]);
    pane.setSliderEQ_1(sliders[1]);
    pane.setSliderEQ_2(sliders[2]);
    pane.setSliderEQ_3(sliders[3]);
    pane.setSliderEQ_4(sliders[4]);
    pane.setSliderEQ_5(sliders[5]);
    pane.setSliderEQ_6(sliders[6]);
    pane.setSliderEQ_7(sliders[7]);
    pane.setSliderEQ_8(sliders[8]);
    pane.setSliderEQ_9(sliders[9]);
    pane.setText31Hz(bandLabels[0]);
    pane.setText62Hz(bandLabels[1]);
    pane.setText125Hz(bandLabels[2]);
    pane.setText250Hz(bandLabels[3]);
    pane.setText500Hz(bandLabels[4]);
    pane.setText1KHz(bandLabels[5]);
    pane.setText2KHz(bandLabels[6]);
    pane.setText4KHz(bandLabels[7]);
    pane.setText8KHz(bandLabels[8]);
    pane.setText16KHz(bandLabels[9]);

    // The actions below copy this plain pointer, which does not keep the pane alive: the pane must
    // outlive the last action fired. Connecting the view to another pane replaces all of these
    // actions.
    TavioEffectsPref* p = &pane;
    buttonNoiseCancellation->action = [p](FakeButton* b) { p->noiseCancellationPushed(b); };
    buttonLumoraAggressive->action = [p](FakeButton* b) { p->LumoraAggressivePushed(b); };
    buttonANC->action = [p](FakeButton* b) { p->ANCPushed(b); };
    buttonBeamForming->action = [p](FakeButton* b) { p->BeamFormingPushed(b); };
    buttonBeamFormingAggressive->action = [p](FakeButton* b) { p->BeamFormingAggressivePushed(b); };
    buttonNoiseCancellationRender->action = [p](FakeButton* b) { p->noiseCancellationRenderPushed(b); };
    buttonLumoraAggressiveRender->action = [p](FakeButton* b) { p->LumoraAggressiveRenderPushed(b); };
    buttonEQEnabled->action = [p](FakeButton* b) { p->EQEnabledPushed(b); };
    buttonCheckForUpdates->action = [p](FakeButton* b) { p->checkForUpdatesPushed(b); };
    buttonLowLatency->action = [p](FakeButton* b) { p->LowLatencyPushed(b); };
    buttonConstantLatency->action = [p](FakeButton* b) { p->ConstantLatencyPushed(b); };
    // All ten sliders share one handler, and the slider passed along is what tells the pane which
    // band moved.
    for (auto& s : sliders) s->action = [p](FakeSlider* sl) { p->sliderChanged(sl); };
    popupPresets->action = [p](FakePopUp* pop) { p->presetChanged(pop); };
}

}  // namespace tavio::test
