#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "tui/ui/glyphs.hpp"
#include "tui/ui/style.hpp"

namespace ambrel::tui::ui {

// A run of text in one style. The text is UTF-8 as received; the buffer makes it safe to show.
struct Span {
    std::string text;
    Style style;

    Span() = default;
    Span(std::string t, Style s = {}) : text(std::move(t)), style(s) {}
    Span(const char* t, Style s = {}) : text(t), style(s) {}

    // Columns the text takes on a screen with these glyphs.
    std::size_t width(GlyphSet glyphs = GlyphSet::Unicode) const;

    friend bool operator==(const Span&, const Span&) = default;
};

// One line of styled spans, drawn left to right without wrapping.
struct Line {
    std::vector<Span> spans;

    Line() = default;
    Line(std::vector<Span> s) : spans(std::move(s)) {}
    Line(std::initializer_list<Span> s) : spans(s) {}
    Line(Span s) { spans.push_back(std::move(s)); }
    Line(std::string text, Style style = {}) { spans.emplace_back(std::move(text), style); }
    Line(const char* text, Style style = {}) { spans.emplace_back(text, style); }

    Line& push(Span s) {
        spans.push_back(std::move(s));
        return *this;
    }

    std::size_t width(GlyphSet glyphs = GlyphSet::Unicode) const;

    friend bool operator==(const Line&, const Line&) = default;
};

}  // namespace ambrel::tui::ui
