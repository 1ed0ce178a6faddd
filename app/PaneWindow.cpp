/*
 * Builds the settings window from Qt widgets and ties them to the pane's logic. The constructor
 * creates the two tabs, the meters, the status row and the footer; connectTo() then wraps the
 * controls in adapters, hands these to the pane and routes user actions back to it. All of those
 * routes go through m_pane, which connectTo() sets last and detach() clears, so actions outside
 * that span do nothing. Showing and hiding the window select and unselect the pane. The pane must
 * stay alive until detach() has run.
 */
#include "app/PaneWindow.h"

#include <QFont>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace tavio::qt {

namespace {

// Indexed by band, in the same order as sliders and bandLabels; connectTo() relies on that order
// when it hands the labels to the pane by frequency.
constexpr const char* kBandTexts[kNumEQBands] = {"31", "62", "125", "250", "500", "1K", "2K", "4K", "8K", "16K"};

// The interface file keeps the place of a control that the pane hides, so nothing moves.
template <typename W>
W* Keeping(W* w) {
    // sizePolicy() returns a copy, so the changed policy has to be written back.
    QSizePolicy policy = w->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    w->setSizePolicy(policy);
    return w;
}

QCheckBox* DependentBox(const QString& text) { return Keeping(new QCheckBox(text)); }

// A dependent check box sits indented below the one it depends on.
QHBoxLayout* Indented(QWidget* w) {
    auto* row = new QHBoxLayout;
    row->addSpacing(24);
    row->addWidget(w);
    // The stretch takes the remaining width, so the box keeps its natural size beside the indent.
    row->addStretch(1);
    return row;
}

QLabel* SmallLabel(const QString& text, Qt::Alignment alignment) {
    auto* label = Keeping(new QLabel(text));
    QFont font = label->font();
    // Qt reports -1 for a font sized in pixels; scaling that would give an invalid size, so such a
    // font stays as it is. A 10 pt font becomes 8.5 pt.
    if (font.pointSizeF() > 0) {
        font.setPointSizeF(font.pointSizeF() * 0.85);
        label->setFont(font);
    }
    label->setAlignment(alignment);
    return label;
}

QFrame* Separator() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

}  // namespace

PaneWindow::PaneWindow() {
    setWindowTitle(QStringLiteral("Tavio's Audio Enhancements"));
    setObjectName(QStringLiteral("TavioEffectsPane"));

    tabView = new QTabWidget;
    tabView->setObjectName(QStringLiteral("tabView"));
    // Both builders must run before connectTo(), since they create the controls it binds. Widgets
    // here are made without a parent and get one when they are added to a tab or layout.
    tabMicrophone = buildMicrophoneTab();
    tabSpeakers = buildSpeakersTab();
    tabView->addTab(tabMicrophone, QStringLiteral("Microphone"));
    tabView->addTab(tabSpeakers, QStringLiteral("Speakers"));

    textDevices = Keeping(new QLabel);
    textDevices->setObjectName(QStringLiteral("textDevices"));
    buttonCheckForUpdates = new QPushButton(QStringLiteral("Check for Updates\u2026"));
    buttonCheckForUpdates->setObjectName(QStringLiteral("buttonCheckForUpdates"));
    // Enter can trigger an auto-default button in a dialog even when the focus is elsewhere;
    // switched off, the update check needs a press of the button itself.
    buttonCheckForUpdates->setAutoDefault(false);
    auto* statusRow = new QHBoxLayout;
    statusRow->addWidget(textDevices, 1);
    statusRow->addWidget(buttonCheckForUpdates);

    textVersion = SmallLabel(QString(), Qt::AlignLeft | Qt::AlignVCenter);
    textVersion->setObjectName(QStringLiteral("textVersion"));
    textCopyright = SmallLabel(QString(), Qt::AlignRight | Qt::AlignVCenter);
    textCopyright->setObjectName(QStringLiteral("textCopyright"));
    // A palette role rather than a fixed colour, so the muted text follows the desktop's colour
    // scheme.
    textVersion->setForegroundRole(QPalette::PlaceholderText);
    textCopyright->setForegroundRole(QPalette::PlaceholderText);
    auto* footer = new QHBoxLayout;
    footer->addWidget(textVersion, 1);
    footer->addWidget(textCopyright, 1);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(16, 16, 16, 12);
    root->setSpacing(10);
    // Only the tabs stretch, so extra window height goes to them and not to the meters or the
    // footer.
    root->addWidget(tabView, 1);
    // Not wrapped in Keeping(): the panel hides itself while no device reports levels, and its
    // space then goes back to the tabs.
    meters = new MeterPanel;
    root->addWidget(meters);
    root->addLayout(statusRow);
    root->addWidget(Separator());
    root->addLayout(footer);
}

// Covers a window that was not detached by its owner; after an earlier detach() m_pane is null and
// this does nothing.
PaneWindow::~PaneWindow() { detach(); }

QWidget* PaneWindow::buildMicrophoneTab() {
    auto* tab = new QWidget;
    tab->setObjectName(QStringLiteral("tabMicrophone"));
    buttonNoiseCancellation = Keeping(new QCheckBox(QStringLiteral("Noise reduction")));
    buttonLumoraAggressive = DependentBox(QStringLiteral("Aggressive noise reduction"));
    buttonANC = Keeping(new QCheckBox(QStringLiteral("Active noise cancellation (two microphones)")));
    buttonBeamForming = Keeping(new QCheckBox(QStringLiteral("Beamforming")));
    buttonBeamFormingAggressive = DependentBox(QStringLiteral("Aggressive beamforming"));
    buttonLowLatency = Keeping(new QCheckBox(QStringLiteral("Low latency")));
    buttonLowLatency->setToolTip(QStringLiteral("The same processing, delivered with the least delay it allows"));
    buttonConstantLatency = DependentBox(QStringLiteral("Same delay for every setting"));
    buttonConstantLatency->setToolTip(QStringLiteral("Switching functions keeps the delay; it is the slowest one's"));

    auto* layout = new QVBoxLayout(tab);
    layout->setContentsMargins(18, 18, 18, 18);
    layout->setSpacing(8);
    auto* caption = new QLabel(QStringLiteral("Processing of the headset microphone:"));
    layout->addWidget(caption);
    layout->addSpacing(4);
    layout->addWidget(buttonNoiseCancellation);
    layout->addLayout(Indented(buttonLumoraAggressive));
    layout->addSpacing(6);
    layout->addWidget(buttonBeamForming);
    layout->addLayout(Indented(buttonBeamFormingAggressive));
    layout->addSpacing(6);
    layout->addWidget(buttonANC);
    layout->addSpacing(6);
    layout->addWidget(buttonLowLatency);
    layout->addLayout(Indented(buttonConstantLatency));
    // Takes the spare height, so the boxes stay together at the top.
    layout->addStretch(1);
    return tab;
}

// Lays out one grid: column 0 holds the dB scale and the unit, and band n sits in column n + 1
// with its slider in row 0 and its frequency in row 1.
QWidget* PaneWindow::buildEqualizer() {
    auto* box = new QWidget;
    auto* grid = new QGridLayout(box);
    grid->setContentsMargins(0, 4, 0, 0);
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(2);

    text12dB = SmallLabel(QStringLiteral("+12 dB"), Qt::AlignRight | Qt::AlignTop);
    text0dB = SmallLabel(QStringLiteral("0 dB"), Qt::AlignRight | Qt::AlignVCenter);
    textn12dB = SmallLabel(QStringLiteral("\u221212 dB"), Qt::AlignRight | Qt::AlignBottom);
    // Equal stretches above and below "0 dB" put it halfway up the slider row, with the other two
    // labels at the ends, so the scale lines up with the knobs' travel.
    auto* scale = new QVBoxLayout;
    scale->setContentsMargins(0, 0, 0, 0);
    scale->addWidget(text12dB);
    scale->addStretch(1);
    scale->addWidget(text0dB);
    scale->addStretch(1);
    scale->addWidget(textn12dB);
    grid->addLayout(scale, 0, 0);
    grid->addWidget(SmallLabel(QStringLiteral("Hz"), Qt::AlignRight | Qt::AlignTop), 1, 0);

    for (int n = 0; n < kNumEQBands; ++n) {
        auto* slider = Keeping(new QSlider(Qt::Vertical));
        slider->setObjectName(QStringLiteral("sliderEQ_%1").arg(n));
        // Positions are whole tenths: a single step is 0.1 dB, a page step of 10 is 1 dB, and a
        // tick interval of 30 puts a mark every 3 dB.
        slider->setRange(kSliderMinimumTenths, kSliderMaximumTenths);
        slider->setSingleStep(1);
        slider->setPageStep(10);
        slider->setTickPosition(QSlider::TicksBothSides);
        slider->setTickInterval(30);
        slider->setTracking(false);  // a drag counts once, where the knob is let go
        slider->setMinimumHeight(170);
        // The index n is the band number everywhere: connectTo() gives the same n to the slider's
        // adapter.
        sliders[static_cast<size_t>(n)] = slider;
        grid->addWidget(slider, 0, n + 1, Qt::AlignHCenter);

        auto* label = SmallLabel(QString::fromLatin1(kBandTexts[n]), Qt::AlignHCenter | Qt::AlignTop);
        bandLabels[static_cast<size_t>(n)] = label;
        grid->addWidget(label, 1, n + 1);
        // Equal stretch gives the bands the same share of the width, whatever the length of their
        // labels.
        grid->setColumnStretch(n + 1, 1);
    }
    return box;
}

QWidget* PaneWindow::buildSpeakersTab() {
    auto* tab = new QWidget;
    tab->setObjectName(QStringLiteral("tabSpeakers"));
    buttonNoiseCancellationRender = Keeping(new QCheckBox(QStringLiteral("Noise reduction")));
    buttonLumoraAggressiveRender = DependentBox(QStringLiteral("Aggressive noise reduction"));
    buttonEQEnabled = Keeping(new QCheckBox(QStringLiteral("Equalizer")));

    popupPresets = Keeping(new QComboBox);
    popupPresets->setObjectName(QStringLiteral("popupPresets"));
    popupPresets->setMaxVisibleItems(24);
    popupPresets->setMinimumContentsLength(14);
    // The width follows the 14-character minimum set above, not the longest item, so filling in
    // long preset names does not push the row apart.
    popupPresets->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    textPresetName = Keeping(new QLabel);
    textPresetName->setObjectName(QStringLiteral("textPresetName"));
    QFont bold = textPresetName->font();
    bold.setBold(true);
    textPresetName->setFont(bold);
    // Reserves room for the name, so the row shifts less as the matching preset changes.
    textPresetName->setMinimumWidth(110);
    textPresetName->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    auto* layout = new QVBoxLayout(tab);
    layout->setContentsMargins(18, 14, 18, 14);
    layout->setSpacing(8);
    layout->addWidget(buttonNoiseCancellationRender);
    layout->addLayout(Indented(buttonLumoraAggressiveRender));
    layout->addWidget(Separator());
    auto* eqRow = new QHBoxLayout;
    eqRow->addWidget(buttonEQEnabled);
    eqRow->addStretch(1);
    eqRow->addWidget(textPresetName);
    eqRow->addSpacing(8);
    eqRow->addWidget(popupPresets);
    layout->addLayout(eqRow);
    // The equalizer takes the tab's spare height, which makes the sliders longer.
    layout->addWidget(buildEqualizer(), 1);
    return tab;
}

// Wraps a button for the pane and routes its clicks to one of the pane's actions. The action is a
// plain function pointer, so the lambdas passed in cannot capture anything; they get the pane and
// the button as arguments.
std::shared_ptr<QtButton> PaneWindow::bind(QAbstractButton* box, void (*action)(TavioEffectsPref&, Button*)) {
    auto a = std::make_shared<QtButton>(box);
    // clicked comes from a press, not from setChecked(), so the pane can update a box without
    // triggering its own action. The lambda shares ownership of the adapter, which keeps a.get()
    // valid even if the pane lets go of its pointer.
    connect(box, &QAbstractButton::clicked, this, [this, a, action] {
        if (m_pane) action(*m_pane, a.get());
    });
    return a;
}

// Call this once per window: the signal connections last as long as the widgets, and detach() only
// clears m_pane, so a second call would make each action run twice.
void PaneWindow::connectTo(TavioEffectsPref& pane) {
    using P = TavioEffectsPref;
    pane.setButtonNoiseCancellation(
        bind(buttonNoiseCancellation, [](P& p, Button* b) { p.noiseCancellationPushed(b); }));
    pane.setButtonLumoraAggressive(bind(buttonLumoraAggressive, [](P& p, Button* b) { p.LumoraAggressivePushed(b); }));
    pane.setButtonANC(bind(buttonANC, [](P& p, Button* b) { p.ANCPushed(b); }));
    pane.setButtonBeamForming(bind(buttonBeamForming, [](P& p, Button* b) { p.BeamFormingPushed(b); }));
    pane.setButtonBeamFormingAggressive(
        bind(buttonBeamFormingAggressive, [](P& p, Button* b) { p.BeamFormingAggressivePushed(b); }));
    pane.setButtonNoiseCancellationRender(
        bind(buttonNoiseCancellationRender, [](P& p, Button* b) { p.noiseCancellationRenderPushed(b); }));
    pane.setButtonLumoraAggressiveRender(
        bind(buttonLumoraAggressiveRender, [](P& p, Button* b) { p.LumoraAggressiveRenderPushed(b); }));
    pane.setButtonEQEnabled(bind(buttonEQEnabled, [](P& p, Button* b) { p.EQEnabledPushed(b); }));
    pane.setButtonCheckForUpdates(bind(buttonCheckForUpdates, [](P& p, Button* b) { p.checkForUpdatesPushed(b); }));
    pane.setButtonLowLatency(bind(buttonLowLatency, [](P& p, Button* b) { p.LowLatencyPushed(b); }));
    pane.setButtonConstantLatency(bind(buttonConstantLatency, [](P& p, Button* b) { p.ConstantLatencyPushed(b); }));

    auto text = [](QLabel* label) { return std::make_shared<QtTextField>(label); };
    pane.setTextDevices(text(textDevices));
    pane.setTextPresetName(text(textPresetName));
    pane.setTextVersion(text(textVersion));
    pane.setTextCopyright(text(textCopyright));
    pane.setText12dB(text(text12dB));
    pane.setText0dB(text(text0dB));
    pane.setTextn12dB(text(textn12dB));
    // The pane has a separate setter for each frequency, so the pairing with bandLabels is written
    // out; it must match kBandTexts, where index 0 is "31" and index 9 is "16K".
    pane.setText31Hz(text(bandLabels[0]));
    pane.setText62Hz(text(bandLabels[1]));
    pane.setText125Hz(text(bandLabels[2]));
    pane.setText250Hz(text(bandLabels[3]));
    pane.setText500Hz(text(bandLabels[4]));
    pane.setText1KHz(text(bandLabels[5]));
    pane.setText2KHz(text(bandLabels[6]));
    pane.setText4KHz(text(bandLabels[7]));
    pane.setText8KHz(text(bandLabels[8]));
    pane.setText16KHz(text(bandLabels[9]));

    // Collects the adapters by band number, because the pane takes each slider through its own
    // setter below.
    std::array<std::shared_ptr<QtSlider>, kNumEQBands> slider;
    for (int n = 0; n < kNumEQBands; ++n) {
        auto a = std::make_shared<QtSlider>(sliders[static_cast<size_t>(n)], n);
        connect(sliders[static_cast<size_t>(n)], &QSlider::valueChanged, this, [this, a](int tenths) {
            // The adapter takes the new position before the pane is told, so the pane finds the
            // current value when it handles the change. The captured shared pointer keeps the
            // adapter alive as long as the connection.
            a->takeUserPosition(tenths);
            if (m_pane) m_pane->sliderChanged(a.get());
        });
        slider[static_cast<size_t>(n)] = a;
    }
    pane.setSliderEQ_0(slider[0]);
    pane.setSliderEQ_1(slider[1]);
    pane.setSliderEQ_2(slider[2]);
    pane.setSliderEQ_3(slider[3]);
    pane.setSliderEQ_4(slider[4]);
    pane.setSliderEQ_5(slider[5]);
    pane.setSliderEQ_6(slider[6]);
    pane.setSliderEQ_7(slider[7]);
    pane.setSliderEQ_8(slider[8]);
    pane.setSliderEQ_9(slider[9]);

    auto popup = std::make_shared<QtPopUpButton>(popupPresets);
    // activated is emitted only for a choice by the user, and also when the current item is picked
    // again; index changes made from code do not come through here.
    connect(popupPresets, &QComboBox::activated, this, [this, popup](int) {
        if (m_pane) m_pane->presetChanged(popup.get());
        // A pull-down: the title item stays in view; the preset label names the match.
        const QSignalBlocker blocker(popupPresets);
        // Runs after presetChanged(), which would otherwise see the title item instead of the
        // user's choice. An empty list has no title to return to.
        if (popupPresets->count() > 0) popupPresets->setCurrentIndex(0);
    });
    pane.setPopupPresets(popup);
    pane.setTabView(std::make_shared<QtViewObject>(tabView));
    pane.setTabSpeakers(std::make_shared<QtViewObject>(tabSpeakers));

    // Set only after all adapters are in place, so no handler reaches the pane while it is half
    // connected.
    m_pane = &pane;
    // A window already on screen has had its show event, so the pane is selected here instead.
    if (isVisible()) m_pane->willSelect();
}

void PaneWindow::detach() {
    // Balances the willSelect() of a window still showing; a hidden one was already unselected by
    // hideEvent(). Clearing m_pane next keeps the later hide event from unselecting the pane a
    // second time.
    if (m_pane && isVisible()) m_pane->willUnselect();
    m_pane = nullptr;
}

void PaneWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Before connectTo() there is no pane to select; connectTo() makes up for that itself if the
    // window is visible by then.
    if (m_pane) m_pane->willSelect();
}

void PaneWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // After detach() this does nothing, so closing the window cannot reach a pane that is being
    // destroyed.
    if (m_pane) m_pane->willUnselect();
}

}  // namespace tavio::qt
