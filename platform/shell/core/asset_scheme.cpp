// WebKit's end of page serving. Kept apart from serve_asset (logic/assets.cpp) so
// that what a request is answered with stays free of GTK and WebKit.
#include "shell/core/core.hpp"
#include "shell/core/glib_handles.hpp"
#include "shell/logic/assets.hpp"

namespace shell {

void handle_asset_request(const std::shared_ptr<AppCore>& core, WebKitURISchemeRequest* request) {
    // Decompressing a file takes a while: it happens on a runtime worker,
    // and only WebKit's finishing of the request comes back to this thread.
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto held = glib::MainThreadRef<WebKitURISchemeRequest>::borrow(request);
    runtime::spawn([core, held, address = std::string(uri ? uri : "")] {
        AssetResponse response = serve_asset(core->manifest.assets, address);
        // A refused post means the loop is gone and the process is ending:
        // nobody waits for the page any more.
        (void)post_to_main(core, [held, response = std::move(response)]() mutable {
            finish_request(held.get(), response.status, response.content_type.c_str(), std::move(response.body),
                           response.headers);
        });
    });
}

}  // namespace shell
