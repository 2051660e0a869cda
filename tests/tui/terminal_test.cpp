#include "tui/term/terminal.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "screen_model.hpp"
#include "tui/ui/block.hpp"
#include "tui/ui/paragraph.hpp"

namespace ambrel::tui::term {
namespace {

using ui::Buffer;
using ui::Color;
using ui::Rect;
using ui::Style;

// A size source the test can change between frames, or make fail.
struct FakeSize {
    Result<Rect> size = Rect{0, 0, 10, 3};
    Terminal::SizeSource source() {
        return [this] { return size; };
    }
};

class FailingSink final : public ByteSink {
public:
    Status write(std::string_view bytes) override {
        if (fail) return std::unexpected(Error::io("terminal write: broken pipe"));
        written.append(bytes);
        return {};
    }
    bool fail = false;
    std::string written;
};

void hello(Buffer& buf) { buf.set_string(2, 1, "hello", Style::fg_of(Color::Green)); }

TEST(Terminal, FirstFrameClearsAndDrawsThenUnchangedFramesWriteNothing) {
    StringSink sink;
    FakeSize size;
    Terminal t(sink, size.source());
    ASSERT_TRUE(t.draw(hello));
    EXPECT_EQ(sink.bytes(), "\x1b[0m\x1b[2J\x1b[2;3H\x1b[32mhello\x1b[0m");
    EXPECT_EQ(t.area(), (Rect{0, 0, 10, 3}));

    sink.clear();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.draw(hello));
    EXPECT_EQ(sink.bytes(), "");
    EXPECT_EQ(sink.writes(), 0u);

    // One changed cell: one short sequence.
    ASSERT_TRUE(t.draw([](Buffer& buf) {
        hello(buf);
        buf.set_string(6, 1, "O", Style::fg_of(Color::Green));
    }));
    EXPECT_EQ(sink.bytes(), "\x1b[2;7H\x1b[32mO\x1b[0m");
    EXPECT_EQ(sink.writes(), 1u);
}

TEST(Terminal, SizeChangeClearsAndRedrawsWhole) {
    StringSink sink;
    FakeSize size;
    Terminal t(sink, size.source());
    ASSERT_TRUE(t.draw(hello));
    size.size = Rect{0, 0, 12, 4};
    sink.clear();
    ASSERT_TRUE(t.draw(hello));
    EXPECT_EQ(sink.bytes(), "\x1b[0m\x1b[2J\x1b[2;3H\x1b[32mhello\x1b[0m");
    EXPECT_EQ(t.area(), (Rect{0, 0, 12, 4}));

    // A failing size query keeps the last size: nothing to redraw.
    size.size = std::unexpected(Error::io("terminal size: no tty"));
    sink.clear();
    ASSERT_TRUE(t.draw(hello));
    EXPECT_EQ(sink.bytes(), "");
    EXPECT_EQ(t.area(), (Rect{0, 0, 12, 4}));

    // A terminal of no size draws nothing and does not fail.
    size.size = Rect{0, 0, 0, 0};
    sink.clear();
    ASSERT_TRUE(t.draw(hello));
    EXPECT_EQ(sink.bytes(), "\x1b[0m\x1b[2J");
}

TEST(Terminal, FailedWriteIsReportedAndTheNextFrameIsWrittenWhole) {
    FailingSink sink;
    FakeSize size;
    Terminal t(sink, size.source());
    ASSERT_TRUE(t.draw(hello));
    sink.fail = true;
    auto failed = t.draw([](Buffer& buf) { buf.set_string(0, 0, "x", Style{}); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), Error::io("terminal write: broken pipe").text());
    sink.fail = false;
    sink.written.clear();
    ASSERT_TRUE(t.draw(hello));
    EXPECT_EQ(sink.written, "\x1b[0m\x1b[2J\x1b[2;3H\x1b[32mhello\x1b[0m");
}

// What the user sees must be what was drawn, frame after frame, whatever the text: random
// frames of random text (wide, combining, controls, invalid UTF-8) in random styles, with
// the occasional resize, written through the diff and applied to a model terminal.
TEST(Terminal, ScreenMatchesEveryFrameOfRandomDrawing) {
    const std::vector<std::string> pieces = {"a",  "bc",   "中",       "文字",   "e\u0301", "\x1b[2J",
                                             "\a", "\r\n", "\xc2\x9b", "\u202e", "\xff",    "😀",
                                             "│",  "  ",   "x\u200dy", "Ｗ"};
    std::mt19937 rng(7);
    StringSink sink;
    FakeSize size;
    size.size = Rect{0, 0, 17, 6};
    Terminal t(sink, size.source());
    test::ScreenModel screen(17, 6);
    std::vector<std::string> previous;
    for (int frame = 0; frame < 300; ++frame) {
        SCOPED_TRACE(frame);
        if (frame % 50 == 49) {
            const auto w = static_cast<std::uint16_t>(5 + rng() % 20);
            const auto h = static_cast<std::uint16_t>(1 + rng() % 8);
            size.size = Rect{0, 0, w, h};
            screen.resize(w, h);
        }
        const Rect area = *size.size;
        // Frames repeat half the time, so the "nothing changed" path runs too.
        const unsigned seed = frame % 2 == 0 ? static_cast<unsigned>(rng()) : 12345u;
        t.draw([&](Buffer& buf) {
            std::mt19937 local(seed);
            for (int k = 0; k < 6; ++k) {
                std::string text;
                for (auto n = local() % 5; n > 0; --n) text += pieces[local() % pieces.size()];
                Style style;
                if (local() % 2) style.fg = static_cast<Color>(local() % 16);
                if (local() % 3 == 0) style.bg = static_cast<Color>(local() % 16);
                style.bold = local() % 4 == 0;
                buf.set_string(static_cast<std::uint16_t>(local() % (area.width + 2)),
                               static_cast<std::uint16_t>(local() % (area.height + 1)), text, style);
            }
            if (local() % 3 == 0) ui::Block{Style::fg_of(Color::Cyan)}.render(buf, Rect{1, 0, 6, 3});
        });
        screen.feed(sink.bytes());
        sink.clear();
        ASSERT_EQ(screen.errors(), std::vector<std::string>{});
        ASSERT_EQ(screen.rows(), t.last_frame().to_strings());
        std::string why;
        ASSERT_TRUE(screen.same_styles(t.last_frame(), why)) << why;
    }
}

}  // namespace
}  // namespace ambrel::tui::term
