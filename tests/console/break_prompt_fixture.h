// The break prompt's fixture: the installed executive with console/ on top
// (tests/console/installed_console.h), a guest program that asks for the
// prompt and makes a DOS request, and a user who plays the prompt by steps;
// the fixture notes what reached DOS and the BIOS, the screen and the
// program's end.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/state.h"
#include "base/storage.h"
#include "console/main_menu.h"
#include "console/screen_save.h"
#include "platform/layout.h"
#include "supervisor/exec_image.h"
#include "supervisor/interceptor.h"
#include "supervisor/launcher.h"
#include "tests/console/installed_console.h"
#include "tests/support/golden_screen.h"
#include "tests/support/layout_literals.h"

namespace kemo::test::break_prompt {

// The prompt on the top row (its last column may show the activity
// indicator), and the line that blanks it.
inline const char PROMPT_GOLDEN[] = "break_prompt.txt";
inline const std::string PROMPT_TEXT = golden_row(PROMPT_GOLDEN, 0);
inline const std::string BLANK_TEXT = std::string(80, ' ') + "\r\n";
inline const std::string APP = "C:\\WORK\\APP.EXE";
inline const std::string PAYLOAD = "payload";
inline constexpr CursorPos APP_CURSOR{10, 20};
inline constexpr uint8_t APP_ATTRIBUTE = 0x1E;

// What the user does at the n-th showing of the prompt: type keys once
// `after` ticks have passed since it was written.
struct Step {
    std::string keys;
    uint32_t after = 0;
    uint8_t extended_scan = 0;  // a function or cursor key instead of keys
};

// How the guest program fared.
struct AppEnd {
    bool went_on = false;     // its pending request was answered
    uint16_t written = 0;     // what that request (a write) answered
    uint64_t resumed_at = 0;  // ticks and REALTIME when it was answered
    uint64_t resumed_realtime = 0;
    uint8_t return_code = 0;
};

class BreakPromptTest : public InstalledConsole {
protected:
    explicit BreakPromptTest(PcConfig config = {}) : InstalledConsole(std::move(config)) {}

    // Behind the interceptor, in front of DOS and in front of the video
    // BIOS: notes what the prompt and its callers ask for.
    void before_install() override {
        const FarPtr dos = m.vector(0x21);
        m.set_vector(0x21, m.add_code(SPY_SEG, "console log", [this, dos](Regs& r) {
            note_dos(r);
            m.far_jump(dos, r);
        }));
        const FarPtr video = m.vector(0x10);
        m.set_vector(0x10, m.add_code(SPY_SEG, "video log", [this, video](Regs& r) {
            if (r.ah() == 0x00) events.push_back("mode " + std::to_string(r.al() & 0x7F));
            m.far_jump(video, r);
        }));
    }

    void SetUp() override {
        InstalledConsole::SetUp();
        VIDEO_FILE[0] = 'C';
        // The paths start-up takes from the environment and the own path
        // C:\KEMO.EXE: the shell is the value of its first string,
        // "COMSPEC=C:\COMMAND.COM", the help file C:\KEMO.EPD.
        COMSPEC_PNAME = FarPtr(m.mem.read16(FarPtr(exec_psp, 0x2C)), 8);
        ASSERT_EQ(m.mem.read_string(COMSPEC_PNAME), "C:\\COMMAND.COM");
        std::strcpy(TEXT_FILE, "C:\\KEMO.EPD");
        std::strcpy(HOME_DIR, "C:\\HOME");
        for (const char* dir : {"/C/HOME", "/C/WORK", "/C/TOOLS", "/D/ELSEWHERE"})
            std::filesystem::create_directories(sim.temp_dir() + dir);
        sim.map_drive('D', sim.temp_dir() + "/D");
        ASSERT_TRUE(sim.api().set_directory("C:\\WORK"));
        sim.install_guest("C:\\COMMAND.COM", [this](Guest& g) { shell(g); });
        sim.set_halt_limit(20000);
        sim.set_halt_hook([this] {
            sim.tick(1);
            on_halt();
        });
    }

    // --- the user ---------------------------------------------------------

    void on_halt() {
        release_shift();
        if (prompt_ticks.size() > typed && typed < steps.size() &&
            sim.ticks() - prompt_ticks.back() >= steps[typed].after) {
            if (break_at_every_wait) press_break();
            const Step& step = steps[typed++];
            if (step.extended_scan) sim.press_extended(step.extended_scan);
            else sim.type(step.keys);
        }
    }

    // Shift-Ctrl-Break. Made with interrupts disabled it waits for the next
    // sti, so the Shift key is held until the next halt.
    void press_break() {
        sim.set_shift(SHIFT_LEFT);
        sim.ctrl_break();
        shift_held = true;
    }
    void release_shift() {
        if (!shift_held) return;
        sim.set_shift(0);
        shift_held = false;
    }

    void note_dos(const Regs& r) {
        switch (r.ah()) {
        case 0x09: {
            std::string text = m.mem.read_string(r.ds_dx());
            text.resize(std::min(text.size(), text.find('$')));
            if (text.rfind(PROMPT_TEXT, 0) == 0) {
                events.push_back("prompt");
                prompt_ticks.push_back(sim.ticks());
                prompt_realtime.push_back(STATE.REALTIME);
                under_prompt.push_back(rows_below_top());
            } else if (text == BLANK_TEXT) {
                events.push_back("blank");
            } else if (text.rfind(".---", 0) == 0) {
                events.push_back("menu");
                under_menu.push_back(rows_below_top());
                menu_waiting = true;
                if (break_at_every_wait) press_break();
            }
            break;
        }
        case 0x0B:
            if (menu_waiting) {  // the menu waits for its choice
                menu_waiting = false;
                sim.type(menu_choice);
            }
            break;
        case 0x02:
            if (r.dl() == 0x07) events.push_back("bell");
            break;
        case 0x3D:
        case 0x5B:
            if (m.mem.read_string(r.ds_dx()) == VIDEO_FILE)
                events.push_back(r.ah() == 0x3D && (r.al() & 3) == OPEN_READ ? "load" : "save");
            break;
        default: break;
        }
    }

    std::string rows_below_top() {
        std::string text;
        for (uint8_t row = 1; row < 25; ++row) text += sim.row_text(row, 0);
        return text;
    }

    std::vector<std::string> events_after_last_prompt() const {
        std::vector<std::string> out;
        for (const std::string& e : events) {
            if (e == "prompt") out.clear();
            else out.push_back(e);
        }
        return out;
    }
    bool noted_after_last_prompt(const std::string& event) const {
        for (const std::string& e : events_after_last_prompt())
            if (e == event) return true;
        return false;
    }
    int count(const std::string& event) const { return int(std::count(events.begin(), events.end(), event)); }

    // --- the programs ------------------------------------------------------

    // The command interpreter: notes each start; the interactive one runs
    // the test's session.
    void shell(Guest& g) {
        shell_tails.push_back(g.tail());
        shell_dirs.push_back(current_dir(g.dos()));
        if (g.tail().empty() && session) session(g);
    }

    static std::string current_dir(Dos dos) {
        const std::string drive(1, char('A' + dos.current_disk()));
        return drive + ":\\" + dos.get_directory(0).value;
    }

    // APP.EXE in C:\WORK: prepares its screen, opens KEPT.TXT, asks for the
    // prompt and writes PAYLOAD to the file: that request is the pending one.
    AppEnd run_app(uint8_t mode = 3) {
        AppEnd end;
        const Status ran = launch(APP, [&](Guest& g) {
            prepare_screen(g, mode);
            const Result<uint16_t> file = g.dos().create("KEPT.TXT");
            ASSERT_TRUE(file);
            g.bios().set_cursor(g.bios().get_mode().page, APP_CURSOR);
            screen_before = video_image();
            press_break();
            release_shift();
            const Result<uint16_t> wrote = g.dos().write(file.value, PAYLOAD.data(), uint16_t(PAYLOAD.size()));
            end.went_on = true;
            end.written = wrote.value;
            end.resumed_at = sim.ticks();
            end.resumed_realtime = STATE.REALTIME;
            screen_after = video_image();
            cursor_after = g.bios().get_cursor(g.bios().get_mode().page);
            mode_after = g.bios().get_mode().mode;
            dir_after = current_dir(g.dos());
            g.dos().close(file.value);
            g.dos().get_date();  // a further request opens no second prompt
        });
        EXPECT_TRUE(ran);
        end.return_code = last_return_code();
        return end;
    }

    void prepare_screen(Guest& g, uint8_t mode) {
        g.bios().set_mode(mode);
        if (is_text_mode(mode)) {
            const uint16_t seg = mode == 7 ? layout::MONO_SEG : layout::COLOUR_SEG;
            for (uint16_t cell = 0; cell < test::SCREEN_IMAGE_BYTES / 2; ++cell) {
                m.mem.write8(FarPtr(seg, uint16_t(cell * 2)), uint8_t('A' + cell % 26));
                m.mem.write8(FarPtr(seg, uint16_t(cell * 2 + 1)), APP_ATTRIBUTE);
            }
        } else {
            for (uint16_t i = 0; i < 0x4000; ++i) m.mem.write8(FarPtr(layout::COLOUR_SEG, i), uint8_t(i * 7 + 1));
        }
    }

    // The first 16 KiB of the colour segment, or the mono page.
    std::string video_image() {
        const uint16_t seg = sim.bios_api().get_mode().mode == 7 ? layout::MONO_SEG : layout::COLOUR_SEG;
        std::string image(0x4000, '\0');
        m.mem.copy_out(image.data(), FarPtr(seg, 0), image.size());
        return image;
    }

    std::string kept_file() { return sim.read_file("C:\\WORK\\KEPT.TXT").value_or("<missing>"); }

    std::vector<Step> steps;
    size_t typed = 0;
    bool break_at_every_wait = false;
    bool shift_held = false;
    bool menu_waiting = false;
    std::string menu_choice = "*";
    std::function<void(Guest&)> session;

    std::vector<std::string> events;
    std::vector<uint64_t> prompt_ticks;
    std::vector<uint64_t> prompt_realtime;
    std::vector<std::string> under_prompt;
    std::vector<std::string> under_menu;
    std::vector<std::string> shell_tails;
    std::vector<std::string> shell_dirs;

    std::string screen_before, screen_after, dir_after;
    CursorPos cursor_after;
    uint8_t mode_after = 0;
};

// A session in the interactive shell that moves elsewhere: another drive,
// and another directory on the program's drive.
inline void wander_off(Guest& g) {
    g.dos().set_directory("C:\\TOOLS");
    g.dos().select_disk(3);
    g.dos().set_directory("D:\\ELSEWHERE");
}

inline bool screen_is_blank(SimPc& sim) {
    for (uint8_t row = 0; row < 25; ++row)
        if (sim.row_text(row, 0) != std::string(80, ' ')) return false;
    return true;
}

}  // namespace kemo::test::break_prompt
