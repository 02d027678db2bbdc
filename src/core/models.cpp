#include "core/models.h"

#include <algorithm>

namespace tollbeck {

void RowMap::set(std::string name, Value value) {
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const auto& entry) { return entry.first == name; });
    if (it != entries_.end()) {
        it->second = std::move(value);
    } else {
        entries_.emplace_back(std::move(name), std::move(value));
    }
}

const Value* RowMap::find(std::string_view name) const {
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const auto& entry) { return entry.first == name; });
    return it == entries_.end() ? nullptr : &it->second;
}

std::optional<std::int64_t> RowMap::get_int(std::string_view name) const {
    const Value* v = find(name);
    if (v == nullptr) return std::nullopt;
    if (const auto* i = std::get_if<std::int64_t>(v)) return *i;
    if (const auto* b = std::get_if<bool>(v)) return *b ? 1 : 0;
    if (const auto* d = std::get_if<double>(v)) return static_cast<std::int64_t>(*d);
    return std::nullopt;
}

std::optional<double> RowMap::get_real(std::string_view name) const {
    const Value* v = find(name);
    if (v == nullptr) return std::nullopt;
    if (const auto* d = std::get_if<double>(v)) return *d;
    if (const auto* i = std::get_if<std::int64_t>(v)) return static_cast<double>(*i);
    return std::nullopt;
}

std::optional<std::string> RowMap::get_text(std::string_view name) const {
    const Value* v = find(name);
    if (v == nullptr) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(v)) return *s;
    return std::nullopt;
}

std::optional<bool> RowMap::get_bool(std::string_view name) const {
    const Value* v = find(name);
    if (v == nullptr) return std::nullopt;
    if (const auto* b = std::get_if<bool>(v)) return *b;
    if (const auto* i = std::get_if<std::int64_t>(v)) return *i != 0;
    return std::nullopt;
}

}  // namespace tollbeck
