/*
 * Draws frames by difference: a callback fills a blank buffer, which is compared with the previous
 * frame and encoded into one byte string for the sink. The two buffers trade places after each
 * draw. Resizes, invalidation and failed writes all lead to a clear and a whole frame.
 */
#include "tui/term/terminal.hpp"

#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "tui/ui/diff.hpp"

namespace ambrel::tui::term {

Result<ui::Rect> query_size(int fd) {
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) {
        return std::unexpected(Error::io(fmt::format("terminal size: {}", std::strerror(errno))));
    }
    return ui::Rect{0, 0, ws.ws_col, ws.ws_row};
}

Terminal::Terminal(ByteSink& sink, SizeSource size, ui::GlyphSet glyphs)
    : m_sink(&sink), m_size(std::move(size)), m_current({}, glyphs), m_next({}, glyphs) {}

// m_owned_sink is declared before m_sink, so it is already set when get() runs.
Terminal::Terminal(std::unique_ptr<ByteSink> owned, SizeSource size, ui::GlyphSet glyphs)
    : m_owned_sink(std::move(owned)),
      m_sink(m_owned_sink.get()),
      m_size(std::move(size)),
      m_current({}, glyphs),
      m_next({}, glyphs) {}

Terminal Terminal::over_stdout(ui::GlyphSet glyphs) {
    return Terminal(
        std::make_unique<FdSink>(1), [] { return query_size(1); }, glyphs);
}

void Terminal::invalidate() { m_full_redraw = true; }

Status Terminal::draw(const Render& render) {
    ui::Rect size = m_current.area();
    if (auto queried = m_size(); queried) size = *queried;

    m_bytes.clear();
    if (m_full_redraw || size != m_current.area()) {
        // After a clear the screen is blank in the default style, which is exactly a fresh
        // buffer: the diff against it writes every cell that is not blank.
        m_bytes += seq::kClearScreen;
        m_writer.assume_reset();
        m_current.resize(size);
        m_full_redraw = false;
    }
    // After the swap, m_next holds the frame before last, so it must be blanked even when the size
    // is unchanged.
    if (m_next.area() != size) {
        m_next.resize(size);
    } else {
        m_next.reset();
    }
    render(m_next);
    m_writer.encode(ui::diff(m_current, m_next), m_bytes);
    // Swapped before the write, so after a failure m_current may not match the screen; the flag
    // set below makes the next draw start over.
    std::swap(m_current, m_next);
    if (m_bytes.empty()) return {};
    if (auto written = m_sink->write(m_bytes); !written) {
        m_full_redraw = true;
        m_writer.invalidate();
        return written;
    }
    return {};
}

// Bypasses m_bytes and both buffers, so a failure here forces no redraw.
Status Terminal::bell() { return m_sink->write("\a"); }

}  // namespace ambrel::tui::term
