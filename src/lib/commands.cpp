#include "lib/commands.hpp"

#include <memory>

#include "lib/extract_zip.hpp"
#include "shell/data_directory.hpp"

namespace halvet {

namespace {

// Runs on a runtime worker; the unpacking itself goes to the blocking pool.
void extract_zip_task(shell::Invocation invocation, std::shared_ptr<shell::DataDirectory> root) {
    auto archive_path = invocation.string_arg("archivePath");
    if (!archive_path) return invocation.resolver.reject(archive_path.error());
    auto dest_dir = invocation.string_arg("destDir");
    if (!dest_dir) return invocation.resolver.reject(dest_dir.error());

    auto outcome = std::make_shared<std::expected<void, std::string>>();
    auto resolver = std::make_shared<shell::Resolver>(std::move(invocation.resolver));
    shell::runtime::spawn_blocking([outcome, root = std::move(root), archive = std::move(*archive_path),
                                    dest = std::move(*dest_dir)] { *outcome = extract_zip_job(*root, archive, dest); },
                                   [outcome, resolver](std::optional<shell::runtime::TaskFailure> failure) {
                                       if (failure) resolver->reject(failure->text);
                                       else if (!*outcome) resolver->reject(outcome->error());
                                       else resolver->resolve(nullptr);
                                   });
}

}  // namespace

bool is_native_command(std::string_view name) { return name == "extract_zip"; }

bool handle_command(shell::Invocation& invocation) {
    if (!is_native_command(invocation.command)) return false;
    // The page's paths are used only beneath the data directory, which is
    // named here on the main thread like the fs facility's.
    shell::App app(invocation.core);
    auto root = shell::data_directory(app);
    shell::runtime::spawn(
        [invocation = std::make_shared<shell::Invocation>(std::move(invocation)), root = std::move(root)]() mutable {
            extract_zip_task(std::move(*invocation), std::move(root));
        });
    return true;
}

}  // namespace halvet
