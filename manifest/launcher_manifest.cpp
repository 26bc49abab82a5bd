/*
 * Assembles the launcher's shell manifest. It sets up the application config with one centred,
 * undecorated window "main" loading index.html, the trusted certificate settings, and the cli and
 * updater facility settings. It adds package information with the version parsed as semver, the
 * compiled-in window icon, and the caller's asset source. It also adds a shared runtime authority
 * made from facility_permissions and access_table. Any failure while building throws
 * std::runtime_error.
 */
#include "manifest/launcher_manifest.hpp"

#include <stdexcept>

#include "manifest/access_table.hpp"
#include "manifest/permission_sets.hpp"
#include "manifest/settings.hpp"

namespace manifest {

namespace {

// Turns an empty optional into an exception whose message carries the same prefix as fail in
// access_table.
template <class T>
T unwrap(std::optional<T> value, const char* what) {
    if (!value) throw std::runtime_error(std::string("called `Result::unwrap()` on an `Err` value: ") + what);
    return std::move(*value);
}

}  // namespace

shell::Manifest build(shell::AssetSource assets) {
    shell::Config config;
    config.product_name = "Tovrel Halvet";
    // kVersion is used as text here and parsed again for the package, so a value that is not
    // semver stops build with "invalid version".
    config.version = kVersion;
    config.identifier = "com.tovrel.halvet";

    shell::WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    main.title = "Tovrel Halvet";
    main.width = 1000;
    main.height = 700;
    main.center = true;
    main.decorations = false;
    config.windows.push_back(main);

    config.security.trusted_ca_file = kTrustedCaFile;
    config.security.trusted_server_cert = kTrustedServerCert;

    config.dev_url = "http://localhost:1420/";
    config.frontend_dist = "../build";
    config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                           "icons/icon.ico"};

    nlohmann::ordered_json minimized = {{"name", "minimized"}, {"takesValue", false}};
    // Declares one command-line flag, "minimized", which takes no value.
    config.plugins["cli"] = nlohmann::json{{"args", nlohmann::json::array({minimized})}};
    // Both update endpoints are on the publisher site; kBackupSite is not used for updates here.
    config.plugins["updater"] = nlohmann::json{
        {"active", true},
        {"endpoints",
         {std::string(kPublisherSite) + "/halvet/manifest.json",
          std::string(kPublisherSite) + "/backup/tovrel-halvet/manifest.json"}},
        {"pubkey", kUpdatePublicKey},
        {"windows", {{"installMode", "passive"}}},
    };

    shell::PackageInfo package;
    package.name = "Tovrel Halvet";
    package.version = unwrap(shell::parse_semver(kVersion), "invalid version");
    package.authors = "Marbryn";
    package.description = "Tovrel Halvet";
    package.crate_name = "tovrel-halvet";

    // The permission definitions first, then the table resolved from them;
    // the authority keeps both, and decisions read the table alone.
    shell::PermissionMap permissions = facility_permissions();
    // May throw from https_host or compile_glob.
    shell::AccessTable table = access_table();
    // Held as a shared pointer to const, so copies of the manifest share one authority that none
    // of them can change.
    auto authority = std::make_shared<const shell::RuntimeAuthority>(
        shell::make_runtime_authority(std::move(permissions), std::move(table)));

    // No global scripts are injected.
    return shell::Manifest{
        .config = std::move(config),
        .package = std::move(package),
        .default_window_icon = default_window_icon(),
        .assets = std::move(assets),
        .global_scripts = {},
        .authority = std::move(authority),
    };
}

}  // namespace manifest
