/*
 * Replays terminal output onto a grid of cells. feed() divides the bytes into escape sequences,
 * control bytes and glyphs: escape() moves the cursor, erases the grid or passes colours to sgr(),
 * and glyph() draws with the pen that sgr() has set. Cursor, pen and grid carry over between
 * feed() calls, but a sequence must be complete within one call. Recorded errors do not stop the
 * replay, so a test has to look at errors() besides rows() and same_styles().
 */
#pragma once

// A small model of a terminal screen that applies the subset of ANSI the writer may emit
// (CUP, SGR, erase display, private modes) and records anything else as an error. Tests
// feed it the bytes written to the terminal and compare the screen with the buffer that
// was drawn: what the user would see, not what the writer meant to send.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tui/ui/buffer.hpp"
#include "tui/ui/style.hpp"
#include "tui/ui/unicode_width.hpp"

namespace ambrel::tui::test {

class ScreenModel {
public:
    ScreenModel(std::uint16_t width, std::uint16_t height) { resize(width, height); }

    // Blanks the grid but keeps the cursor, the pen and the position of the last glyph. These
    // positions may now lie outside, which glyph() checks before using them.
    void resize(std::uint16_t width, std::uint16_t height) {
        m_width = width;
        m_height = height;
        // Widened before multiplying: two 16-bit values would be multiplied as int, which can
        // overflow.
        m_cells.assign(std::size_t{width} * height, Cell{});
    }

    void feed(std::string_view bytes) {
        std::size_t i = 0;
        while (i < bytes.size()) {
            const auto b = static_cast<unsigned char>(bytes[i]);
            if (b == 0x1b) {
                i = escape(bytes, i);
            } else if (b < 0x20 || b == 0x7f) {
                m_errors.push_back("control byte " + std::to_string(b));
                ++i;
            } else {
                i = glyph(bytes, i);
            }
        }
    }

    std::vector<std::string> rows() const {
        std::vector<std::string> out;
        for (std::size_t y = 0; y < m_height; ++y) {
            std::string row;
            // The right half of a wide glyph holds an empty symbol and adds nothing, so 6 columns
            // with one "中" become that glyph and four spaces.
            for (std::size_t x = 0; x < m_width; ++x) row += at(x, y).symbol;
            out.push_back(row);
        }
        return out;
    }

    // The style of every cell that starts a glyph, for comparison with a buffer.
    bool same_styles(const ui::Buffer& buf, std::string& why) const {
        for (std::uint16_t y = 0; y < m_height; ++y) {
            for (std::uint16_t x = 0; x < m_width; ++x) {
                if (buf.cell(x, y).is_continuation()) continue;
                if (!(at(x, y).style == buf.cell(x, y).style)) {
                    why = "style differs at " + std::to_string(x) + "," + std::to_string(y);
                    return false;
                }
            }
        }
        return true;
    }

    const std::vector<std::string>& errors() const { return m_errors; }

private:
    struct Cell {
        std::string symbol = " ";
        ui::Style style;
    };

    Cell& at(std::size_t x, std::size_t y) { return m_cells[y * m_width + x]; }
    const Cell& at(std::size_t x, std::size_t y) const { return m_cells[y * m_width + x]; }

    std::size_t escape(std::string_view bytes, std::size_t i) {
        if (i + 1 >= bytes.size() || bytes[i + 1] != '[') {
            m_errors.push_back("ESC not followed by [");
            return i + 1;
        }
        std::size_t j = i + 2;
        std::string params;
        while (j < bytes.size() && ((bytes[j] >= '0' && bytes[j] <= '9') || bytes[j] == ';' || bytes[j] == '?')) {
            params += bytes[j++];
        }
        if (j >= bytes.size()) {
            m_errors.push_back("unterminated CSI");
            return j;
        }
        const char final_byte = bytes[j];
        std::vector<int> nums;
        // Private modes such as ?25h leave the grid as it is, so only the final byte is checked.
        if (!params.empty() && params[0] == '?') {
            if (final_byte != 'h' && final_byte != 'l') m_errors.push_back("unknown private mode");
            return j + 1;
        }
        // Splits at ';' and reads an empty field as 0. The <= lets an empty string through once,
        // so ESC [ H gives {0}, while "5;10" gives {5, 10}.
        std::size_t start = 0;
        while (start <= params.size()) {
            const std::size_t end = std::min(params.find(';', start), params.size());
            nums.push_back(end > start ? std::stoi(params.substr(start, end - start)) : 0);
            start = end + 1;
        }
        // The row comes first and both values count from 1, with 0 or a missing value meaning 1:
        // "3;5" sets m_y to 2 and m_x to 4.
        if (final_byte == 'H') {
            const int row = nums.size() > 0 && nums[0] > 0 ? nums[0] : 1;
            const int col = nums.size() > 1 && nums[1] > 0 ? nums[1] : 1;
            m_y = static_cast<std::size_t>(row - 1);
            m_x = static_cast<std::size_t>(col - 1);
            if (m_x >= m_width || m_y >= m_height) m_errors.push_back("cursor outside the screen");
        } else if (final_byte == 'm') {
            sgr(nums);
        } else if (final_byte == 'J' && nums.size() == 1 && nums[0] == 2) {
            // Erased cells take the pen's background but no foreground or bold. The cursor stays
            // where it is.
            for (Cell& c : m_cells) c = Cell{" ", ui::Style{std::nullopt, m_pen.bg, false}};
        } else {
            m_errors.push_back(std::string("unexpected CSI final ") + final_byte);
        }
        return j + 1;
    }

    void sgr(const std::vector<int>& nums) {
        for (int n : nums) {
            if (n == 0) {
                m_pen = {};
            } else if (n == 1) {
                m_pen.bold = true;
            } else if (n == 22) {
                m_pen.bold = false;
            } else if (n >= 30 && n <= 37) {
                m_pen.fg = static_cast<ui::Color>(n - 30);
            } else if (n >= 90 && n <= 97) {
                // 91 becomes 91 - 90 + 8 = 9. The casts need ui::Color to number the normal
                // colours 0 to 7 in ANSI order and the bright ones 8 to 15.
                m_pen.fg = static_cast<ui::Color>(n - 90 + 8);
            } else if (n == 39) {
                m_pen.fg.reset();
            } else if (n >= 40 && n <= 47) {
                m_pen.bg = static_cast<ui::Color>(n - 40);
            } else if (n >= 100 && n <= 107) {
                m_pen.bg = static_cast<ui::Color>(n - 100 + 8);
            } else if (n == 49) {
                m_pen.bg.reset();
            } else {
                m_errors.push_back("unexpected SGR " + std::to_string(n));
            }
        }
    }

    // Writes one glyph the way xterm does: a write over either half of a wide character
    // erases the whole of it.
    std::size_t glyph(std::string_view bytes, std::size_t i) {
        std::size_t next = i;
        const ui::Glyph g = ui::next_glyph(bytes, next);
        const std::string_view own = bytes.substr(i, next - i);
        // If the symbol differs from the bytes it was read from, they were not fit to be sent as
        // they are. The error is recorded and drawing goes on.
        if (g.symbol != own) m_errors.push_back("unsafe bytes reached the terminal");
        if (g.kind != ui::GlyphKind::Printable) {
            // Joins a combining mark to the glyph before it without moving the cursor. Until a
            // first glyph is drawn the position is SIZE_MAX and the mark is left out.
            if (m_last_x < m_width && m_last_y < m_height) at(m_last_x, m_last_y).symbol += own;
            return next;
        }
        // Line wrap is not modelled: in 80 columns a wide glyph at column 79 would end at 81,
        // which is an error.
        if (m_y >= m_height || m_x + g.width > m_width) {
            m_errors.push_back("write past the right edge");
            return next;
        }
        auto erase_wide_at = [&](std::size_t x) {
            // An empty symbol marks a right half. With "中" in columns 0 and 1, a write at 1 blanks
            // column 0 and a write at 0 blanks column 1.
            if (at(x, m_y).symbol.empty() && x > 0) at(x - 1, m_y).symbol = " ";
            if (x + 1 < m_width && at(x + 1, m_y).symbol.empty()) at(x + 1, m_y).symbol = " ";
        };
        erase_wide_at(m_x);
        if (g.width == 2) erase_wide_at(m_x + 1);
        at(m_x, m_y) = Cell{std::string(own), m_pen};
        if (g.width == 2) at(m_x + 1, m_y) = Cell{"", m_pen};
        m_last_x = m_x;
        m_last_y = m_y;
        m_x += g.width;
        return next;
    }

    std::uint16_t m_width = 0;
    std::uint16_t m_height = 0;
    std::vector<Cell> m_cells;
    std::size_t m_x = 0;
    std::size_t m_y = 0;
    std::size_t m_last_x = SIZE_MAX;  // the last glyph written, where combining marks go
    std::size_t m_last_y = SIZE_MAX;
    ui::Style m_pen;
    std::vector<std::string> m_errors;
};

}  // namespace ambrel::tui::test
