#pragma once
// Runs a page script in the launcher's real window, in a death-test child,
// with the file-system, HTTP and shell facilities and the launcher's access
// table, its publisher's address pointed at a local test server. The page
// has `H` (window.__HALVET__), `call(cmd, args, options)` answering
// ["ok", value] or ["err", message], `text(buffer)` and the report object
// `r`, which goes to places.report() when the script ends.
#include <string>

#include "../shell/page_harness.hpp"

namespace test_support {

[[noreturn]] void run_facility_page(const page_harness::Places& places, const std::string& publisher_site,
                                    const std::string& body);

}  // namespace test_support
