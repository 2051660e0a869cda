#pragma once

// Text forms used in the diagnostic lines on standard error: optional values as Some(...)
// or None, texts in double quotes with control characters escaped, lists in brackets.

#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ambrel::dbg {

std::string quote_text(std::string_view text);
std::string num(double value);

inline std::string show(const std::string& text) { return quote_text(text); }
inline std::string show(double value) { return num(value); }
inline std::string show(bool value) { return value ? "true" : "false"; }
inline std::string show(long long value) { return std::to_string(value); }
inline std::string show(long value) { return std::to_string(value); }
inline std::string show(int value) { return std::to_string(value); }

template <class T>
std::string show(const std::vector<T>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += show(items[i]);
    }
    return out + "]";
}

template <class K, class V>
std::string show(const std::map<K, V>& items) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : items) {
        if (!first) out += ", ";
        first = false;
        out += show(k) + ": " + show(v);
    }
    return out + "}";
}

template <class T>
std::string show(const std::optional<T>& value) {
    return value ? "Some(" + show(*value) + ")" : "None";
}

}  // namespace ambrel::dbg
