// The update check's answer: any bytes, in any split, as the body of the
// version file. Every answer ends the check with exactly one sheet, and a
// download is offered only for an address the pane may open.
#include <cstdlib>
#include <memory>
#include <string>

#include "FakePaneHost.h"
#include "FuzzInput.h"
#include "TavioEffects/TavioEffectsPref.h"

namespace {

class HandLoader : public tavio::UrlLoader {
public:
    std::unique_ptr<tavio::UrlConnection> start(const tavio::UrlRequest&, tavio::UrlConnectionDelegate& d) override {
        auto c = std::make_unique<tavio::UrlConnection>();
        connection = c.get();
        delegate = &d;
        return c;
    }
    tavio::UrlConnection* connection = nullptr;
    tavio::UrlConnectionDelegate* delegate = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tavio::test::EventLog log;
    tavio::test::FakePaneHost host(log);
    tavio::test::FakeView view(log);
    HandLoader loader;
    tavio::TavioEffectsPref pane(host, loader);
    view.connect(pane);
    pane.versionMajor = 2;
    pane.versionMinor = 1;
    pane.versionBuild = 7;

    fuzz::Input in(data, size < 2 ? size : 2);
    const size_t chunk = 1 + in.byte() % 64;
    const size_t skip = size < 2 ? size : 2;
    view.buttonCheckForUpdates->click();
    if (loader.delegate == nullptr) std::abort();
    loader.delegate->didReceiveResponse(*loader.connection);
    for (size_t at = skip; at < size && host.sheets.empty(); at += chunk) {
        const size_t n = size - at < chunk ? size - at : chunk;
        loader.delegate->didReceiveData(*loader.connection, data + at, n);
    }
    if (host.sheets.empty()) loader.delegate->didFinishLoading(*loader.connection);

    if (host.sheets.size() != 1 || pane.updateCheckRunning()) std::abort();
    const bool offers = host.sheets[0].alert.defaultButton == "Download";
    if (offers != pane.updateURL().has_value()) std::abort();
    if (offers && !tavio::IsOpenableDownloadAddress(*pane.updateURL())) std::abort();
    host.endSheet(tavio::kAlertAlternateReturn);
    return 0;
}
