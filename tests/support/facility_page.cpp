/*
 * Runs a test page in the shell's real window with the file-system, HTTP and shell facilities,
 * under an access table that grants the publisher's site. The page's "report" command ends the
 * process: its payload is written as JSON to the report file and the child exits with status 0. If
 * the shell ever returns instead, its error is printed and the child exits with status 3.
 */
#include "facility_page.hpp"

#include <cstdio>
#include <fstream>

#include "manifest/access_table.hpp"
#include "manifest/manifest.hpp"
#include "shell/authority.hpp"
#include "shell/facilities.hpp"

namespace test_support {


void run_facility_page(const page_harness::Places& places, const std::string& publisher_site,
                       const std::string& body) {
    shell::Manifest manifest = manifest::build(manifest::embedded_assets());
    // Only /index.html is served, from the page wrapped around `body`; every other asset path is
    // answered as missing.
    manifest.assets.get = [page = page_harness::page_for(body)](std::string_view path) -> std::optional<std::string> {
        if (path == "/index.html") return page;
        return std::nullopt;
    };
    manifest.authority = std::make_shared<const shell::RuntimeAuthority>(
        shell::make_runtime_authority({}, manifest::access_table(publisher_site, publisher_site)));
    shell::Builder builder;
    builder.facility(shell::facilities::fs())
        .facility(shell::facilities::http())
        .facility(shell::facilities::shell())
        .invoke_handler([report = places.report()](shell::Invocation& invocation) {
            if (invocation.command != "report") return false;
            std::ofstream(report) << invocation.payload.dump();
            // `_Exit` runs no destructors or atexit handlers, so stdio buffers are flushed here by
            // hand.
            std::fflush(nullptr);
            std::_Exit(0);
        });
    auto ran = std::move(builder).run(std::move(manifest));
    std::fprintf(stderr, "the shell did not run: %s\n", ran ? "" : ran.error().message.c_str());
    // Reaching this line means no report was given, and status 3 tells the death test so.
    std::_Exit(3);
}

}  // namespace test_support
