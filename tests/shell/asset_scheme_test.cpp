// A real web view loading the interface's modules and files from the
// embedded table through the application scheme.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "manifest/launcher_manifest.hpp"
#include "page_harness.hpp"
#include "shell/app.hpp"
#include "shell/logic/assets.hpp"

namespace {

// The window opens on a probe page that imports a module and fetches every
// key of the table at once; the page reports what it saw.
TEST(AssetServingDeathTest, WebViewLoadsModulesAndEveryFileFromTheTable) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    page_harness::Places places = page_harness::prepare_places();
    const shell::AssetSource embedded = manifest::embedded_assets();
    // The probe page stands in for the boot page; every other key comes from
    // the embedded table, fetched all at once.
    const std::string page = R"(<!doctype html><html><head><meta charset="utf-8"></head><body>
<script type="module">
const report = (value) => window.__HALVET__.invoke("report", value);
try {
  const probe = await import("/probe.js");
  const answers = await Promise.all()" +
                             nlohmann::json(embedded.list()).dump() + R"(.map(async (key) => {
    const response = await fetch(key);
    const header = (name) => response.headers.get(name);
    return [key, response.status, header("content-type"), header("access-control-allow-origin"),
            header("content-security-policy"), (await response.blob()).size];
  }));
  await report({probe: probe.marker, answers});
} catch (error) {
  await report({error: String(error)});
}
</script></body></html>)";
    auto files = [embedded](std::string_view key) -> std::optional<std::string> {
        if (key == "/probe.js") return std::string("export const marker = \"module ran\";");
        return embedded.get(key);
    };
    // A page that never reports would otherwise hold the test forever.
    page_harness::PageOptions options{.files = files, .report_within_seconds = 60};
    EXPECT_EXIT(page_harness::run_document_in_child(places, page, std::move(options)), testing::ExitedWithCode(0), "");

    // Each key as the scheme serves it to the page.
    shell::Manifest manifest = manifest::build(embedded);
    manifest.assets.get = [page, files](std::string_view key) -> std::optional<std::string> {
        return key == "/index.html" ? std::optional(page) : files(key);
    };
    nlohmann::json expected = nlohmann::json::array();
    for (const std::string& key : embedded.list()) {
        shell::AssetResponse response = shell::serve_asset(manifest.assets, "halvet://localhost" + key);
        expected.push_back({key, 200, response.content_type, "halvet://localhost", nullptr, response.body.size()});
    }
    EXPECT_EQ(page_harness::read_report(places), (nlohmann::json{{"probe", "module ran"}, {"answers", expected}}));
}

}  // namespace
