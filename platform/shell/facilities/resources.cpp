// "resources": the page lets go of an object it holds by id.
#include "shell/builtin_facilities.hpp"

namespace shell::facilities {

namespace {

void close(App& app, Invocation& invocation) {
    auto rid = invocation.payload.find("rid");
    if (rid == invocation.payload.end() || !rid->is_number_unsigned() || rid->get<std::uint64_t>() > UINT32_MAX)
        return invocation.resolver.reject("invalid args `rid` for command `" + invocation.command +
                                          "`: expected a resource id");
    if (!app.resources().close(rid->get<std::uint32_t>()))
        return invocation.resolver.reject("bad resource id " + rid->dump());
    invocation.resolver.resolve(nullptr);
}

}  // namespace

Facility resources_builtin() {
    return Facility{.name = "resources", .commands = {{"close", close}}};
}

}  // namespace shell::facilities
