#pragma once

#include <string>
#include <string_view>
#include <vector>

// Message payloads written out field by field, the way the protocol tables list them.
namespace ambrel::tws::test {

// A field that only exists from one server version on (min) or below one (below).
struct Gated {
    std::string value;
    int min = 0;
    int below = 1000;
};

inline std::vector<std::string> at_version(const std::vector<Gated>& layout, int version) {
    std::vector<std::string> fields;
    for (const auto& field : layout) {
        if (version >= field.min && version < field.below) fields.push_back(field.value);
    }
    return fields;
}

inline std::string payload(const std::vector<std::string>& fields) {
    std::string out;
    for (const auto& field : fields) {
        out += field;
        out.push_back('\0');
    }
    return out;
}

inline std::vector<std::string> fields_of(std::string_view payload) {
    std::vector<std::string> fields;
    std::string current;
    for (char c : payload) {
        if (c == '\0') {
            fields.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) fields.push_back(current + "<unterminated>");
    return fields;
}

inline constexpr int versions[] = {130, 144, 145, 163, 166, 169, 176, 177, 178};

}  // namespace ambrel::tws::test
