#pragma once

#include <simdjson.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Typed member reads from request bodies. Each read tells apart a missing (or null) member,
// a member of the wrong type (an error naming the member) and a value.
namespace ambrel::dxsim::json {

template <class T>
using Field = std::expected<std::optional<T>, std::string>;

// One parser for the whole platform: the server runs on one thread.
class Reader {
public:
    std::expected<simdjson::dom::element, std::string> parse(std::string_view text);

private:
    simdjson::dom::parser m_parser;
};

Field<std::string> text(simdjson::dom::object object, std::string_view key);
Field<double> number(simdjson::dom::object object, std::string_view key);
Field<std::int64_t> integer(simdjson::dom::object object, std::string_view key);
Field<bool> flag(simdjson::dom::object object, std::string_view key);
Field<std::vector<std::string>> texts(simdjson::dom::object object, std::string_view key);
Field<simdjson::dom::object> object(simdjson::dom::object object, std::string_view key);
Field<simdjson::dom::array> array(simdjson::dom::object object, std::string_view key);

}  // namespace ambrel::dxsim::json
