/*
 * Measures float audio and draws it: running level statistics, the strength of one octave band,
 * and spectrogram panels written as an RGB PNG. LevelMeter is stateful: samples go in through Add
 * in pieces of arbitrary length, AddSpan does the arithmetic, and the const getters turn the
 * running sums into decibels on request. The picture code renders into an in-memory Canvas with a
 * small built-in font and hands the finished rows to libpng at the end. ToDbfs is the shared
 * conversion, with -200 standing for silence.
 */
#include "tools/Analysis.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cctype>
#include <cstdio>
#include <memory>

#include "driver/AudioFile.h"

namespace tavio {

namespace {
constexpr double kPi = 3.14159265358979323846;
}

// Cuts the input at block boundaries, so block energies do not depend on how the caller splits the
// stream. A partly filled block waits in blockSum_ and blockFill_ for the next call: with blocks
// of 480, adding 1000 samples stores two energies and leaves blockFill_ at 40.
void LevelMeter::Add(const float* x, int64_t samples) {
    // Without a block length there is nothing to split, and blockEnergies_ stays empty.
    if (blockSamples_ <= 0) {
        AddSpan(x, samples);
        return;
    }
    while (samples > 0) {
        const int64_t n = std::min(samples, blockSamples_ - blockFill_);
        // AddSpan only adds to the grand total, so the energy of this piece is taken as the growth
        // of sumSquares_.
        const double before = sumSquares_;
        AddSpan(x, n);
        blockSum_ += sumSquares_ - before;
        blockFill_ += n;
        if (blockFill_ == blockSamples_) {
            blockEnergies_.push_back(blockSum_);
            blockSum_ = 0.0;
            blockFill_ = 0;
        }
        x += n;
        samples -= n;
    }
}

// Eight independent lanes, so the compiler can keep them in vector registers;
// each run of at most 4096 samples is summed in float, then added in double.
void LevelMeter::AddSpan(const float* x, int64_t n) {
    constexpr int kLanes = 8;
    // Short runs bound the float rounding error: a lane takes at most 512 squares (4096 / 8)
    // before its sum moves into a double.
    for (int64_t start = 0; start < n; start += 4096) {
        const int64_t end = std::min(n, start + 4096);
        float sum[kLanes] = {}, peak[kLanes] = {};
        int clip[kLanes] = {};
        int64_t i = start;
        for (; i + kLanes <= end; i += kLanes)
            for (int l = 0; l < kLanes; ++l) {
                const float v = x[i + l];
                const float a = std::fabs(v);
                sum[l] += v * v;
                peak[l] = a > peak[l] ? a : peak[l];
                // The comparison is inclusive: a sample exactly at clipLevel_ counts as clipped.
                clip[l] += a >= clipLevel_ ? 1 : 0;
            }
        // The fewer than eight samples left at the end of a run go into lane 0; its sum, peak and
        // clip count are merged with the others below.
        for (; i < end; ++i) {
            const float a = std::fabs(x[i]);
            sum[0] += a * a;
            peak[0] = a > peak[0] ? a : peak[0];
            clip[0] += a >= clipLevel_ ? 1 : 0;
        }
        double s = 0.0;
        for (int l = 0; l < kLanes; ++l) {
            s += static_cast<double>(sum[l]);
            peak_ = std::max(peak_, static_cast<double>(peak[l]));
            clipped_ += clip[l];
        }
        sumSquares_ += s;
    }
    count_ += n;
}

double LevelMeter::NoiseFloorDbfs() const {
    if (blockEnergies_.empty()) return -200.0;
    // Works on a copy, because nth_element reorders its range and the stored blocks must stay
    // untouched in a const method.
    std::vector<double> e = blockEnergies_;
    // The division rounds down but at least one block is used: 25 blocks give 2, and 9 blocks give
    // 1.
    const size_t quiet = std::max<size_t>(1, e.size() / 10);
    // After this the first "quiet" entries hold the smallest energies in no particular order,
    // which is enough for a sum and cheaper than a full sort.
    std::nth_element(e.begin(), e.begin() + static_cast<long>(quiet - 1), e.end());
    double sum = 0.0;
    for (size_t i = 0; i < quiet; ++i) sum += e[i];
    // The entries are sums of squares, not means, so the divisor is the number of samples in the
    // chosen blocks.
    return ToDbfs(std::sqrt(sum / static_cast<double>(quiet * static_cast<size_t>(blockSamples_))));
}

// The count is tested first, so an empty meter reports -200 instead of dividing by zero.
double LevelMeter::RmsDbfs() const { return ToDbfs(count_ ? std::sqrt(sumSquares_ / static_cast<double>(count_)) : 0.0); }
double LevelMeter::PeakDbfs() const { return ToDbfs(peak_); }

// Converts an amplitude, hence the factor 20: 1.0 gives 0 and 0.5 about -6.02. The threshold 1e-10
// is itself -200 dB, so the curve meets the floor without a jump, and zero never reaches log10.
double ToDbfs(double linear) { return linear > 1e-10 ? 20.0 * std::log10(linear) : -200.0; }

// Adds up the power of the bins inside the band over Hann-windowed frames that overlap by half. A
// signal shorter than one frame of 8192 samples yields -200.
double BandLevelDb(const std::vector<float>& x, double centreHz, int rate) {
    constexpr size_t kFft = 8192;
    std::vector<std::complex<double>> frame(kFft);
    // The edges lie half an octave either side of the centre: 1000 Hz covers about 707 to 1414 Hz,
    // which at 48000 Hz is bins 121 to 241.
    const double lo = centreHz / std::sqrt(2.0), hi = centreHz * std::sqrt(2.0);
    double power = 0.0;
    for (size_t start = 0; start + kFft <= x.size(); start += kFft / 2) {
        for (size_t i = 0; i < kFft; ++i)
            frame[i] = static_cast<double>(x[start + i]) * (0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(i) / kFft));
        // The transform overwrites frame with the spectrum, so the loop above refills it
        // completely on each pass.
        FftDouble(frame, false);
        // Bin 0, the constant offset, is left out, as is the mirrored upper half of a real
        // signal's spectrum.
        for (size_t k = 1; k < kFft / 2; ++k) {
            const double f = static_cast<double>(k) * rate / kFft;
            // The upper edge is exclusive, so a bin on the border of two adjoining bands is not
            // counted in both.
            if (f >= lo && f < hi) power += std::norm(frame[k]);
        }
    }
    return power > 0.0 ? 10.0 * std::log10(power) : -200.0;
}

namespace {

// A 5 x 7 capital-letter font: each row a 5-bit pattern, the top row first.
struct Glyph {
    char c;
    // Bit 0x10 is the leftmost pixel: 0x0e is 01110, the middle three of five.
    unsigned char rows[7];
};
// Searched from the start by Canvas::Text. Letters need only a capital entry, because Text
// converts to upper case first.
const Glyph kFont[] = {
    {'A', {0x0e, 0x11, 0x11, 0x1f, 0x11, 0x11, 0x11}},
    {'B', {0x1e, 0x11, 0x11, 0x1e, 0x11, 0x11, 0x1e}},
    {'C', {0x0e, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0e}},
    {'D', {0x1e, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1e}},
    {'E', {0x1f, 0x10, 0x10, 0x1e, 0x10, 0x10, 0x1f}},
    {'F', {0x1f, 0x10, 0x10, 0x1e, 0x10, 0x10, 0x10}},
    {'G', {0x0e, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0f}},
    {'H', {0x11, 0x11, 0x11, 0x1f, 0x11, 0x11, 0x11}},
    {'I', {0x0e, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0e}},
    {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0c}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1f}},
    {'M', {0x11, 0x1b, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0e, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0e}},
    {'P', {0x1e, 0x11, 0x11, 0x1e, 0x10, 0x10, 0x10}},
    {'Q', {0x0e, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0d}},
    {'R', {0x1e, 0x11, 0x11, 0x1e, 0x14, 0x12, 0x11}},
    {'S', {0x0f, 0x10, 0x10, 0x0e, 0x01, 0x01, 0x1e}},
    {'T', {0x1f, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0e}},
    {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0a, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0a}},
    {'X', {0x11, 0x11, 0x0a, 0x04, 0x0a, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x0a, 0x04, 0x04, 0x04, 0x04}},
    {'Z', {0x1f, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1f}},
    {'0', {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e}},
    {'1', {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e}},
    {'2', {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f}},
    {'3', {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e}},
    {'4', {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02}},
    {'5', {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e}},
    {'6', {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e}},
    {'7', {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e}},
    {'9', {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c}},
    {'-', {0x00, 0x00, 0x00, 0x1f, 0x00, 0x00, 0x00}},
    {'+', {0x00, 0x04, 0x04, 0x1f, 0x04, 0x04, 0x00}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0c, 0x0c}},
    {',', {0x00, 0x00, 0x00, 0x00, 0x0c, 0x04, 0x08}},
    {'(', {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02}},
    {')', {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08}},
    {'/', {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00}},
    {':', {0x00, 0x0c, 0x0c, 0x00, 0x0c, 0x0c, 0x00}},
};

constexpr int kScale = 2;                  // each font pixel drawn as 2 x 2
constexpr int kAdvance = 6 * kScale;       // glyph and its gap
constexpr int kTextHeight = 7 * kScale;

// An RGB image stored row by row, three bytes per pixel without padding. The rgb vector must hold
// width * height * 3 bytes before the first Put.
struct Canvas {
    int width, height;
    std::vector<unsigned char> rgb;
    void Put(int x, int y, const unsigned char c[3]) {
        // Pixels outside the image are dropped, so Fill and Text may run over an edge without
        // checks of their own.
        if (x < 0 || y < 0 || x >= width || y >= height) return;
        // Widening before the multiplication keeps the offset of a large image from overflowing
        // int.
        unsigned char* px = &rgb[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3];
        px[0] = c[0];
        px[1] = c[1];
        px[2] = c[2];
    }
    void Fill(int x0, int y0, int w, int h, const unsigned char c[3]) {
        for (int y = y0; y < y0 + h; ++y)
            for (int x = x0; x < x0 + w; ++x) Put(x, y, c);
    }
    // Text with its top-left corner at (x, y); lower case is drawn as capitals.
    void Text(int x, int y, const std::string& text, const unsigned char c[3]) {
        for (const char raw : text) {
            // toupper accepts only EOF and values that fit an unsigned char, so a negative char
            // must be converted first.
            const char ch = static_cast<char>(std::toupper(static_cast<unsigned char>(raw)));
            for (const auto& g : kFont) {
                if (g.c != ch) continue;
                for (int row = 0; row < 7; ++row)
                    for (int col = 0; col < 5; ++col)
                        if (g.rows[row] & (0x10 >> col)) Fill(x + col * kScale, y + row * kScale, kScale, kScale, c);
                break;
            }
            // A character missing from the font, such as a space, draws nothing but still takes
            // its width, in step with TextWidth.
            x += kAdvance;
        }
    }
};

// The gap after the last glyph is not counted: three characters take 3 * 12 - 2 = 34 pixels.
int TextWidth(const std::string& text) { return static_cast<int>(text.size()) * kAdvance - kScale; }

// Dark blue through magenta to yellow for v in 0 .. 1.
void Colour(double v, unsigned char out[3]) {
    // Each channel is clamped before the cast, since converting an out-of-range double to unsigned
    // char is undefined. At v = 0 only blue is lit, at 89; at v = 1 red and green are full and
    // blue, at -0.15, is cut to 0.
    out[0] = static_cast<unsigned char>(255.0 * std::clamp(1.6 * v, 0.0, 1.0));
    out[1] = static_cast<unsigned char>(255.0 * std::clamp(1.6 * v - 0.6, 0.0, 1.0));
    out[2] = static_cast<unsigned char>(255.0 * std::clamp(0.35 + 0.9 * v - 1.4 * v * v, 0.0, 1.0));
}

std::string Number(double v) {
    char text[32];
    // %g drops trailing zeros and hides small rounding errors: 2.0 prints as 2, and a sum of
    // 0.30000000000000004 as 0.3.
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

}  // namespace

void WriteSpectrogramPng(const std::string& path, const std::vector<std::vector<float>>& signals,
                         const std::vector<std::string>& titles, int rate, double maxHz) {
    constexpr int kFft = 2048, kHop = 384, kRows = 320;
    constexpr double kFloorDb = -110.0, kTopDb = -10.0;
    // Margins: tick labels on the left, a title above each panel, the time axis
    // below the last one, the colour scale on the right.
    constexpr int kLeft = 64, kTitle = 28, kGap = 10, kBottom = 52, kRight = 110, kTick = 5;
    const double topHz = std::min(maxHz, rate / 2.0);
    // Number of transform bins spread over the plot height: 8000 Hz at a rate of 48000 gives 341.
    // At least one is kept for a very low limit.
    const int bins = std::max(1, static_cast<int>(topHz * kFft / rate));
    size_t columns = 1;
    // The longest signal sets the width of all panels, so they share one time scale. 48000 samples
    // give 120 columns; a signal shorter than one transform still gets one.
    for (const auto& s : signals) columns = std::max(columns, s.size() >= kFft ? (s.size() - kFft) / kHop + 1 : 1);
    const int plotWidth = static_cast<int>(columns);
    const int panels = static_cast<int>(signals.size());
    const int panelStep = kTitle + kRows + kGap;
    Canvas canvas{kLeft + plotWidth + kRight, panels * panelStep - kGap + kBottom, {}};
    // Allocates the pixels and paints the background dark grey in one step; drawing has to come
    // after it.
    canvas.rgb.assign(static_cast<size_t>(canvas.width) * static_cast<size_t>(canvas.height) * 3, 40);
    const unsigned char ink[3] = {230, 230, 230};

    std::vector<double> window(kFft);
    double windowSum = 0.0;
    for (int i = 0; i < kFft; ++i) {
        window[static_cast<size_t>(i)] = 0.5 - 0.5 * std::cos(2.0 * kPi * i / kFft);
        // The window's sum scales the magnitudes later, making a full-scale sine centred on a bin
        // read 0 dBFS.
        windowSum += window[static_cast<size_t>(i)];
    }
    // Frequency ticks every 1 kHz (2 kHz above 10 kHz), time ticks at a round step.
    const double hzStep = topHz > 10000.0 ? 2000.0 : 1000.0;
    const double seconds = static_cast<double>(columns) * kHop / rate;
    double tStep = 0.1;
    // Takes the first step that covers the duration in ten intervals or fewer: 0.96 s gives 0.1
    // and 12 s gives 2. The assignment inside the condition leaves 300 in tStep when even that is
    // too small.
    for (const double step : {0.1, 0.2, 0.5, 1.0, 2.0, 5.0, 10.0, 20.0, 30.0, 60.0, 120.0, 300.0})
        if ((tStep = step) * 10.0 >= seconds) break;
    // A column shows the middle of its frame, half a transform after the frame's start. At 48000
    // Hz, 0.1 s falls in column 10, while time 0 maps to -3, left of the plot.
    auto columnOf = [&](double t) { return static_cast<int>(std::lround((t * rate - kFft / 2.0) / kHop)); };

    std::vector<std::complex<double>> frame(kFft);
    for (int p = 0; p < panels; ++p) {
        const auto& s = signals[static_cast<size_t>(p)];
        const int top = p * panelStep + kTitle;
        canvas.Text(kLeft, top - kTitle + 6, p < static_cast<int>(titles.size()) ? titles[static_cast<size_t>(p)] : "", ink);
        canvas.Text(kLeft - TextWidth("kHz") - 8, top - kTitle + 6, "kHz", ink);
        for (size_t c = 0; c < columns; ++c) {
            for (int i = 0; i < kFft; ++i) {
                const size_t t = c * kHop + static_cast<size_t>(i);
                // Past the end of a shorter signal the frame is filled with zeros, so its panel
                // continues in the darkest colour.
                frame[static_cast<size_t>(i)] = t < s.size() ? static_cast<double>(s[t]) * window[static_cast<size_t>(i)] : 0.0;
            }
            FftDouble(frame, false);
            for (int row = 0; row < kRows; ++row) {
                // Each pixel row shows a single bin without averaging: with 341 bins, row 100
                // shows bin 106. Since row stays below kRows, k stays below bins.
                const auto k = static_cast<size_t>(row * bins / kRows);
                const double magnitude = 2.0 * std::abs(frame[k]) / windowSum;
                unsigned char colour[3];
                // Maps -110 dBFS to 0, -60 to 0.5 and -10 to 1; levels beyond either end take the
                // end colour.
                Colour(std::clamp((ToDbfs(magnitude) - kFloorDb) / (kTopDb - kFloorDb), 0.0, 1.0), colour);
                // Image rows count downwards, so the index is flipped to put low frequencies at
                // the bottom.
                canvas.Put(kLeft + static_cast<int>(c), top + kRows - 1 - row, colour);
            }
        }
        // Frequency axis: ticks and labels in kHz.
        canvas.Fill(kLeft - 1, top, 1, kRows, ink);
        for (double hz = 0.0; hz <= topHz + 1e-9; hz += hzStep) {
            const int y = top + kRows - 1 - static_cast<int>(std::lround(hz / topHz * (kRows - 1)));
            canvas.Fill(kLeft - 1 - kTick, y, kTick, 1, ink);
            const std::string label = Number(hz / 1000.0);
            // The label is centred on its tick, then clamped so that the lowest and highest ones
            // stay beside their own panel.
            canvas.Text(kLeft - kTick - 4 - TextWidth(label), std::clamp(y - kTextHeight / 2, top - 2, top + kRows - kTextHeight), label, ink);
        }
        // Time axis: ticks under every panel, labels under the last.
        canvas.Fill(kLeft, top + kRows, plotWidth, 1, ink);
        // The small tolerance keeps a last tick that repeated addition of tStep has pushed just
        // past the end.
        for (double t = 0.0; t <= seconds + 1e-9; t += tStep) {
            const int x = kLeft + columnOf(t);
            // Drops ticks whose frame centre lies outside the plotted columns, as happens at time
            // 0.
            if (x < kLeft || x >= kLeft + plotWidth) continue;
            canvas.Fill(x, top + kRows, 1, kTick, ink);
            if (p == panels - 1) {
                const std::string label = Number(t);
                canvas.Text(x - TextWidth(label) / 2, top + kRows + kTick + 3, label, ink);
            }
        }
    }
    const int axisTop = (panels - 1) * panelStep + kTitle + kRows + kTick + 3 + kTextHeight + 6;
    canvas.Text(kLeft + plotWidth / 2 - TextWidth("time (s)") / 2, axisTop, "time (s)", ink);

    // Colour scale beside the first panel: dBFS from the floor up to the top.
    const int barX = kLeft + plotWidth + 16, barTop = kTitle, barWidth = 14;
    canvas.Text(barX, 6, "dBFS", ink);
    for (int row = 0; row < kRows; ++row) {
        unsigned char colour[3];
        Colour(static_cast<double>(row) / (kRows - 1), colour);
        canvas.Fill(barX, barTop + kRows - 1 - row, barWidth, 1, colour);
    }
    for (double db = kFloorDb; db <= kTopDb + 1e-9; db += 20.0) {
        const int y = barTop + kRows - 1 - static_cast<int>(std::lround((db - kFloorDb) / (kTopDb - kFloorDb) * (kRows - 1)));
        canvas.Fill(barX + barWidth, y, kTick, 1, ink);
        canvas.Text(barX + barWidth + kTick + 4, std::clamp(y - kTextHeight / 2, barTop - 2, barTop + kRows - kTextHeight), Number(db), ink);
    }
    const int width = canvas.width, height = canvas.height;
    std::vector<unsigned char>& image = canvas.rgb;

    // The pointer closes the file on each way out, including the throws below.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file) throw ToolError("cannot write '" + path + "'");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back here, so this must precede the writing calls. Create
    // no object with a destructor between here and the end of writing, because the jump would skip
    // it.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw ToolError("cannot write '" + path + "'");
    }
    png_init_io(png, file.get());
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Rows are handed over in place, which relies on the canvas being packed as 8-bit RGB.
    for (int y = 0; y < height; ++y) png_write_row(png, &image[static_cast<size_t>(y) * static_cast<size_t>(width) * 3]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
}

}  // namespace tavio
