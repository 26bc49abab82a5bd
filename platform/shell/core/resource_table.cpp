#include "shell/core/core.hpp"
#include "shell/logic/beneath.hpp"

namespace shell {

std::uint32_t Resources::add_any(std::type_index type, std::shared_ptr<void> value) {
    std::lock_guard lock(mutex_);
    std::uint32_t id = next_id_++;
    table_.emplace(id, std::pair{type, std::move(value)});
    return id;
}

std::shared_ptr<void> Resources::get_any(std::uint32_t id, std::type_index type) const {
    std::lock_guard lock(mutex_);
    auto it = table_.find(id);
    if (it == table_.end() || it->second.first != type) return nullptr;
    return it->second.second;
}

bool Resources::close(std::uint32_t id) {
    std::shared_ptr<void> released;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    auto it = table_.find(id);
    if (it == table_.end()) return false;
    released = std::move(it->second.second);
    table_.erase(it);
    return true;
}

Resources& App::resources() const { return core_->resources; }

std::filesystem::path App::app_data_dir() const {
    std::filesystem::path base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && std::filesystem::path(xdg).is_absolute())
        base = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        base = std::filesystem::path(home) / ".local" / "share";
    return base / core_->manifest.config.identifier;
}

std::shared_ptr<DataDirectory> data_directory(App& app) {
    auto root = app.state_or_make<DataDirectory>();
    name_data_directory(*root, app.app_data_dir());
    return root;
}

}  // namespace shell
