// "app": what the page asks about the application itself.
#include "shell/core/builtin_facilities.hpp"
#include "shell/core/core.hpp"

namespace shell::facilities {

namespace {

void version(App& app, Invocation& invocation) { invocation.resolver.resolve(app.package_info().version.to_string()); }

// The window icon as an image resource, or null when the application has none.
void default_window_icon(App& app, Invocation& invocation) {
    const Icon& icon = internal_core_of(app)->manifest.default_window_icon;
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t(icon.width) * icon.height * 4)
        return invocation.resolver.resolve(nullptr);
    auto image = std::make_shared<Image>(Image{{icon.rgba.begin(), icon.rgba.end()}, icon.width, icon.height});
    invocation.resolver.resolve(app.resources().add(std::move(image)));
}

}  // namespace

Facility app_builtin() {
    return Facility{
        .name = "app",
        .commands = {{"version", version}, {"default_window_icon", default_window_icon}},
    };
}

}  // namespace shell::facilities
