// WebKit's end of page serving. Kept apart from serve_asset (assets.cpp) so
// that what a request is answered with stays free of GTK and WebKit.
#include "shell/assets.hpp"
#include "shell/core.hpp"

namespace shell {

void handle_asset_request(const std::shared_ptr<AppCore>& core, WebKitURISchemeRequest* request) {
    // Decompressing a file takes a while: it happens on a runtime worker,
    // and only WebKit's finishing of the request comes back to this thread.
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto* held = static_cast<WebKitURISchemeRequest*>(g_object_ref(request));
    runtime::spawn([core, held, address = std::string(uri ? uri : "")] {
        AssetResponse response = serve_asset(core->manifest.assets, address);
        // Should the loop be gone, the reference is left behind rather than
        // released off the main thread; the process is ending then anyway.
        post_to_main(core, [held, response = std::move(response)]() mutable {
            finish_request(held, response.status, response.content_type.c_str(), std::move(response.body),
                           response.headers);
            g_object_unref(held);
        });
    });
}

}  // namespace shell
