/*
 * Keeps a locked table from numeric ids to values tagged with their type: add_any stores a value
 * under the next id, get_any hands it back only for a matching type, and close drops it.
 */
#include "shell/core/core.hpp"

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
    // An id held under another type reads as absent, just like an unknown or closed id.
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

}  // namespace shell
