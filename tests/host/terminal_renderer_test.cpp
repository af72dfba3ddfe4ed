#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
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

}  // namespace
}  // namespace kemo
