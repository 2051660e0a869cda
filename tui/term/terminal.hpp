#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/domain/error.hpp"
#include "tui/term/ansi_writer.hpp"
#include "tui/term/byte_sink.hpp"
#include "tui/ui/buffer.hpp"
#include "tui/ui/rect.hpp"

namespace ambrel::tui::term {

// The terminal's size as a rectangle at (0, 0): ioctl TIOCGWINSZ on `fd`.
Result<ui::Rect> query_size(int fd);

// The drawing surface. Keeps the buffer of the last frame and writes only what changed.
// Each draw() asks for the terminal's size first; when it differs from the last frame (and
// on the first frame), the screen is cleared and the frame is written whole. A size of 0×0
// is a valid, empty frame.
class Terminal {
public:
    using SizeSource = std::function<Result<ui::Rect>()>;
    using Render = std::function<void(ui::Buffer&)>;

    // Writes to `sink` (which must outlive the terminal); the size comes from `size`. Frames
    // are drawn with `glyphs`.
    Terminal(ByteSink& sink, SizeSource size, ui::GlyphSet glyphs = ui::GlyphSet::Unicode);
    // Standard output: FdSink(1), query_size(1).
    static Terminal over_stdout(ui::GlyphSet glyphs = ui::GlyphSet::Unicode);

    // Hands `render` a blank buffer covering the whole terminal (area() at 0,0), then writes
    // the difference to the last frame in one write. Nothing is written when nothing changed.
    // A failed size query keeps the last known size; a failed write is returned, and the
    // next frame is written whole.
    Status draw(const Render& render);

    // The next draw() clears the screen and writes the whole frame: for when something else
    // wrote to the terminal.
    void invalidate();
    // The terminal's bell (BEL): a beep on the Linux console, whatever the terminal makes of it
    // elsewhere. It moves no cursor and changes no cell.
    Status bell();

    // The size of the last frame.
    const ui::Rect& area() const { return m_current.area(); }
    // The last frame as drawn, for tests.
    const ui::Buffer& last_frame() const { return m_current; }

private:
    Terminal(std::unique_ptr<ByteSink> owned, SizeSource size, ui::GlyphSet glyphs);

    std::unique_ptr<ByteSink> m_owned_sink;
    ByteSink* m_sink;
    SizeSource m_size;
    ui::Buffer m_current;  // what the terminal shows
    ui::Buffer m_next;     // the frame being drawn
    AnsiWriter m_writer;
    bool m_full_redraw = true;
    std::string m_bytes;
};

}  // namespace ambrel::tui::term
