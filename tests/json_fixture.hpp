#pragma once

#include <simdjson.h>

#include <string>

namespace ambrel::test {

// Parses JSON text and keeps the parser alive as long as the element is used.
class Parsed {
public:
    explicit Parsed(const std::string& text) : m_json(text) { m_error = m_parser.parse(m_json).get(m_root); }
    bool ok() const { return m_error == simdjson::SUCCESS; }
    simdjson::error_code error() const { return m_error; }
    simdjson::dom::element root() const { return m_root; }

private:
    simdjson::padded_string m_json;
    simdjson::dom::parser m_parser;
    simdjson::dom::element m_root;
    simdjson::error_code m_error = simdjson::SUCCESS;
};

}  // namespace ambrel::test
