// "resources": the page lets go of an object it holds by id.
#include "shell/core/builtin_facilities.hpp"

namespace shell::facilities {

namespace {

void close(App& app, Invocation& invocation) {
    auto rid = invocation.rid_arg();
    if (!rid) return invocation.resolver.reject(rid.error());
    if (!app.resources().close(*rid)) return invocation.resolver.reject("bad resource id " + std::to_string(*rid));
    invocation.resolver.resolve(nullptr);
}

}  // namespace

Facility resources_builtin() { return Facility{.name = "resources", .commands = {{"close", close}}}; }

}  // namespace shell::facilities
