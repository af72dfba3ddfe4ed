// GCC 12 with the sanitizers takes std::regex's own state objects for
// uninitialized (-Wmaybe-uninitialized, a false positive in <regex>).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <regex>
#include <string>

#include "platform/bios/video.h"
#include "platform/host/renderer.h"
#include "platform/sim/sim_pc.h"

namespace kemo {
namespace {

// Renders into a temporary file standing in for the terminal and reads back
// what was written to it.
class RendererTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::setlocale(LC_ALL, "C.UTF-8");
        out = std::tmpfile();
        in = std::tmpfile();
        ASSERT_TRUE(out && in);
        ASSERT_TRUE(renderer.open(out, in, "xterm-256color").ok);
        renderer.set_terminal_size(25, 80);
    }
    void TearDown() override {
        renderer.close();
        if (out) std::fclose(out);
        if (in) std::fclose(in);
    }
    // What was written since the last call.
    std::string written() {
        std::fflush(out);
        std::fseek(out, 0, SEEK_END);
        const long end = std::ftell(out);
        std::string s(size_t(end - read_to), '\0');
        std::fseek(out, read_to, SEEK_SET);
        if (!s.empty()) {
            EXPECT_EQ(std::fread(s.data(), 1, s.size(), out), s.size());
        }
        read_to = end;
        return s;
    }
    void put(uint8_t row, uint8_t col, uint8_t ch, uint8_t attr = 0x07) {
        sim.machine.mem.write16(sim.video().cell(0, row, col), uint16_t(ch | (attr << 8)));
    }

    SimPc sim;
    NoVideoLock lock;
    Renderer renderer{sim, lock};
    std::FILE* out = nullptr;
    std::FILE* in = nullptr;
    long read_to = 0;
};

TEST_F(RendererTest, DrawsOnlyWhenSomethingChanged) {
    put(0, 0, 'K');
    EXPECT_TRUE(renderer.render());
    EXPECT_NE(written().find('K'), std::string::npos);

    EXPECT_FALSE(renderer.render());
    EXPECT_EQ(written(), "");

    put(2, 3, 0xC9, 0x1F);  // a double corner, white on blue
    EXPECT_TRUE(renderer.render());
    EXPECT_NE(written().find("\xe2\x95\x94"), std::string::npos);

    sim.video().set_cursor(0, CursorPos{5, 5});
    EXPECT_TRUE(renderer.render());
    EXPECT_NE(written(), "");
    EXPECT_FALSE(renderer.render());
}

TEST_F(RendererTest, AFrameWithNoVideoWriteSinceTheLastComparesNothing) {
    put(0, 0, 'K');
    EXPECT_TRUE(renderer.render());
    written();
    const uint64_t compared = renderer.frames_compared();
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(renderer.render());
    sim.machine.mem.write32(FarPtr(0x0040, 0x006C), 1234);  // a tick: nothing shown changes
    sim.machine.mem.write8(FarPtr(0x2000, 0), 0x55);
    EXPECT_FALSE(renderer.render());
    EXPECT_EQ(renderer.frames_compared(), compared) << "no snapshot while nothing was written";

    put(0, 0, 'K');  // written, but the same as shown: compared once, not drawn
    EXPECT_FALSE(renderer.render());
    EXPECT_EQ(renderer.frames_compared(), compared + 1);
    EXPECT_EQ(written(), "");
    EXPECT_FALSE(renderer.render());
    EXPECT_EQ(renderer.frames_compared(), compared + 1);

    put(0, 0, 'M');
    EXPECT_TRUE(renderer.render());
    EXPECT_NE(written().find('M'), std::string::npos);
    EXPECT_EQ(renderer.frames_compared(), compared + 2);

    renderer.invalidate();  // a disturbed terminal is drawn whole without a write
    EXPECT_TRUE(renderer.render());
    EXPECT_NE(written().find('M'), std::string::npos);
}

TEST_F(RendererTest, AScreenUpdateInProgressIsShownWholeWhenItCloses) {
    renderer.render();
    written();
    int closed = 0;
    sim.machine.set_screen_update_hook([&] { ++closed; });
    {
        ScreenUpdate outer;
        {
            ScreenUpdate inner;
            put(0, 0, 'P');
        }
        EXPECT_EQ(closed, 0) << "the outer update is still open";
        EXPECT_FALSE(renderer.render()) << "half of it is not drawn";
        EXPECT_EQ(written(), "");
        put(0, 1, 'Q', 0xF8);
    }
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(renderer.render());
    const std::string frame = written();
    EXPECT_NE(frame.find('P'), std::string::npos);
    EXPECT_NE(frame.find('Q'), std::string::npos) << "both halves in the one frame";
}

TEST_F(RendererTest, SmallTerminalShowsTheNotice) {
    renderer.render();
    written();
    renderer.set_terminal_size(10, 40);
    EXPECT_TRUE(renderer.render());
    EXPECT_NE(written().find(Renderer::TOO_SMALL_NOTICE), std::string::npos);
}

TEST_F(RendererTest, CloseLeavesTheAlternateScreen) {
    renderer.render();
    written();
    renderer.close();
    EXPECT_NE(written().find("\x1b[?1049l"), std::string::npos);
    EXPECT_FALSE(renderer.render());
}

// NO_COLOR set (and not empty): the attributes without colour, reverse for a
// background and bold for a bright foreground; unset, the same cell is in
// colour.
TEST(RendererColours, NoColorGivesAttributesWithoutColour) {
    std::setlocale(LC_ALL, "C.UTF-8");
    auto frame_of_white_on_blue = [](const char* no_color) {
        if (no_color) ::setenv("NO_COLOR", no_color, 1);
        else ::unsetenv("NO_COLOR");
        SimPc sim;
        NoVideoLock lock;
        Renderer renderer{sim, lock};
        std::FILE* out = std::tmpfile();
        std::FILE* in = std::tmpfile();
        std::string text;
        if (out && in && renderer.open(out, in, "xterm-256color").ok) {
            renderer.set_terminal_size(25, 80);
            sim.machine.mem.write16(sim.video().cell(0, 0, 0), uint16_t('K' | (0x1F << 8)));
            renderer.render();
            renderer.close();
            std::fflush(out);
            std::rewind(out);
            char buf[4096];
            for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
        }
        if (out) std::fclose(out);
        if (in) std::fclose(in);
        ::unsetenv("NO_COLOR");
        return text;
    };
    // xterm-256color: setaf/setab write ESC [ 3x / 4x / 9x / 10x or 38;5 / 48;5.
    auto has_colour = [](const std::string& s) {
        return std::regex_search(s, std::regex("\x1b\\[(3|4|9|10)[0-9](;|m)|[34]8;5;"));
    };
    const std::string coloured = frame_of_white_on_blue(nullptr);
    EXPECT_TRUE(has_colour(coloured));
    EXPECT_TRUE(has_colour(frame_of_white_on_blue("")));  // empty: as if unset
    const std::string plain = frame_of_white_on_blue("1");
    ASSERT_NE(plain.find('K'), std::string::npos);
    EXPECT_FALSE(has_colour(plain)) << plain;
    EXPECT_NE(plain.find("1;7m"), std::string::npos) << plain;  // bold and reverse
}

// A thread other than the terminal's draws only when that cannot block it:
// never into a terminal that takes no more output.
TEST(RendererOnAStalledTerminal, ThreadsThatMustNotBlockLeaveTheFrameAndDrawOnceItDrains) {
    std::setlocale(LC_ALL, "C.UTF-8");
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct winsize ws {};
    ws.ws_row = 25;
    ws.ws_col = 80;
    ::ioctl(slave, TIOCSWINSZ, &ws);
    std::FILE* out = ::fdopen(::dup(slave), "w");
    std::FILE* in = ::fdopen(::dup(slave), "r");
    ASSERT_TRUE(out && in);
    SimPc sim;
    NoVideoLock lock;
    Renderer renderer{sim, lock};
    ASSERT_TRUE(renderer.open(out, in, "xterm-256color").ok);

    // Nobody reads the terminal: fill it through a descriptor of its own
    // that does not block.
    const std::string name = ::ttyname(slave);
    const int filler = ::open(name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY);
    ASSERT_GE(filler, 0);
    // Full once it stays unwritable: the kernel moves output on between
    // its buffers for a moment after the first refusal.
    const std::string block(4096, 'x');
    for (;;) {
        while (::write(filler, block.data(), block.size()) > 0) {
        }
        pollfd p{filler, POLLOUT, 0};
        if (::poll(&p, 1, 300) == 0) break;
    }
    sim.machine.mem.write16(sim.video().cell(0, 0, 0), uint16_t('K' | (0x07 << 8)));
    auto tried = std::async(std::launch::async, [&] { return renderer.render_unless_busy(); });
    const bool returned = tried.wait_for(std::chrono::seconds(10)) == std::future_status::ready;

    // Reading the terminal empty lets a wrongly started frame finish too.
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    char buf[65536];
    auto drain = [&] {
        std::string seen;
        for (int quiet = 0; quiet < 20;) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0) {
                seen.append(buf, size_t(n));
                quiet = 0;
            } else {
                ++quiet;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return seen;
    };
    drain();
    ASSERT_TRUE(returned) << "the caller blocked on the stalled terminal";
    EXPECT_FALSE(tried.get().has_value());

    const std::optional<bool> drew = renderer.render_unless_busy();
    ASSERT_TRUE(drew.has_value());
    EXPECT_TRUE(*drew);
    EXPECT_NE(drain().find('K'), std::string::npos);

    renderer.close();
    ::close(filler);
    std::fclose(out);
    std::fclose(in);
    ::close(slave);
    ::close(master);
}

}  // namespace
}  // namespace kemo
