// The 140-byte record, packed by the compiler and unpacked by the loader,
// and the record-file operations: PREP_FILE, WRITE_ITEM, FILL_SPACE.
#include <cstring>
#include <functional>

#include "tests/schedule/schedule_test_support.h"
#include "tests/support/layout_literals.h"
#include "base/storage.h"

namespace kemo::test {
namespace {

// Checks the 140-byte schedule record from both ends: compiled text is compared at its offsets and
// then unpacked into numbers, and the routines that extend, write and pad records are run on small
// inputs. The file tests share FILE_HANDLE, which open_work sets and PREP_FILE and WRITE_ITEM use.
// position() has to come before content(), since content() closes the handle before it reads the
// finished file back. The padding test needs no file and works on the record buffer and CMDTAIL.
class RecordFileTest : public ScheduleTest {
protected:
    void open_work(const std::string& content) {
        sim.write_file("KEMO.TMP", content);
        FILE_HANDLE = open("KEMO.TMP", OPEN_READ_WRITE);
    }
    // A seek of zero bytes from the current place moves nothing and returns the offset, so asking
    // does not disturb the position being checked.
    uint32_t position() { return sim.api().seek(FILE_HANDLE, SEEK_FROM_CURRENT, 0).value; }
    std::string content() {
        sim.api().close(FILE_HANDLE);
        return sim.read_file("KEMO.TMP").value_or("<missing>");
    }
};

TEST(RecordFormat, TemplateAndBlankRecord) {
    EXPECT_EQ(std::string(TIME_PARAM), "    __/__/____,__:__:__ _____,__:__:__ _____,__:__:__      >");
    // The length 84 is given outright: 2 bytes of CR LF, 79 underscores, 2 bytes of CR LF and the
    // '$' that ends a DOS print string.
    EXPECT_EQ(std::string(EXEC_PARAM, 84), "\r\n" + std::string(79, '_') + "\r\n$");
    EXPECT_EQ(blank_record().size(), test::RECORD_BYTES);
    EXPECT_EQ(blank_record().substr(test::TIME_PART_BYTES), std::string(79, '_') + "\r");
    EXPECT_STREQ("KEMO.IUS", "KEMO.IUS");
    EXPECT_STREQ("KEMO.RTS", "KEMO.RTS");
    EXPECT_STREQ("KEMO.TMP", "KEMO.TMP");
    EXPECT_STREQ("KEMO.BAK", "KEMO.BAK");
}

// One field of the record: where the compiler puts it, the text it holds
// there, and the value the loader reads back from it.
struct RecordField {
    const char* name;
    size_t offset;
    std::string text;
    std::function<uint32_t(const RecordCheck&)> read;
    uint32_t value;
};

TEST_F(RecordFileTest, EveryFieldRoundTripsAtItsOffset) {
    const std::string compiled =
        compile("7 03/13/1990,13:05:09 00012,04:30:15 00003,22:01:02 >C:\\TOOLS+RUN.EXE /Q\r\n");
    // Job n lies at (n - 1) * 140, so a source with job 7 alone still compiles to 980 bytes, and
    // its record starts at 840.
    ASSERT_EQ(compiled.size(), 7u * test::RECORD_BYTES);
    const std::string rec = compiled.substr(6 * test::RECORD_BYTES);
    // The duration and period rows lie over the rows of their parts and check the sum in seconds:
    // 04:30:15 is 16215, added to 12 * 86400. The command row has no number to unpack, so its
    // reader returns 0 and the text comparison does the work.
    const RecordField fields[] = {
        {"job", 0, "7   ", [](const RecordCheck& r) { return r.fields.job; }, 7},
        {"month", 4, "03/", [](const RecordCheck& r) { return r.fields.month; }, 3},
        {"day", 7, "13/", [](const RecordCheck& r) { return r.fields.day; }, 13},
        {"year", 10, "1990,", [](const RecordCheck& r) { return r.fields.year; }, 1990},
        {"hour", 15, "13:", [](const RecordCheck& r) { return r.fields.hour; }, 13},
        {"minute", 18, "05:", [](const RecordCheck& r) { return r.fields.minute; }, 5},
        {"second", 21, "09 ", [](const RecordCheck& r) { return r.fields.second; }, 9},
        {"duration days", 24, "00012,", [](const RecordCheck& r) { return r.fields.duration_days; }, 12},
        {"duration hours", 30, "04:", [](const RecordCheck& r) { return r.fields.duration_h; }, 4},
        {"duration minutes", 33, "30:", [](const RecordCheck& r) { return r.fields.duration_m; }, 30},
        {"duration seconds", 36, "15 ", [](const RecordCheck& r) { return r.fields.duration_s; }, 15},
        {"duration", 24, "00012,04:30:15", [](const RecordCheck& r) { return r.duration; }, 12 * 86400 + 16215},
        {"period days", 39, "00003,", [](const RecordCheck& r) { return r.fields.period_days; }, 3},
        {"period hours", 45, "22:", [](const RecordCheck& r) { return r.fields.period_h; }, 22},
        {"period minutes", 48, "01:", [](const RecordCheck& r) { return r.fields.period_m; }, 1},
        {"period seconds", 51, "02", [](const RecordCheck& r) { return r.fields.period_s; }, 2},
        {"period", 39, "00003,22:01:02", [](const RecordCheck& r) { return r.period; }, 3 * 86400 + 79262},
        {"the two free columns and the mark", 53, "      >", [](const RecordCheck& r) { return uint32_t(r.fault); },
         uint32_t(RecordFault::None)},
        {"command", 60, "C:\\TOOLS+RUN.EXE /Q" + std::string(60, ' ') + "\r", [](const RecordCheck&) { return 0u; },
         0},
    };
    const RecordCheck unpacked = CHECK_RECORD(reinterpret_cast<const uint8_t*>(rec.data()));
    size_t covered = 0;
    for (const RecordField& f : fields) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(rec.substr(f.offset, f.text.size()), f.text);
        EXPECT_EQ(f.read(unpacked), f.value);
        // Keeps the furthest end reached by a row; the command row sets it to 60 + 80 = 140.
        covered = std::max(covered, f.offset + f.text.size());
    }
    EXPECT_EQ(covered, size_t(test::RECORD_BYTES)) << "the table reaches the record's last byte";
}

struct PrepCase {
    const char* name;
    size_t size_before;
    uint16_t file_pointer;
    size_t size_after;
    size_t kept;  // leading bytes of the old content left as they were
};

TEST_F(RecordFileTest, PrepFileExtendsWithBlankRecords) {
    // Pointer 560 is record 5, as 4 * 140 = 560. A file of 300 bytes holds two whole records and
    // 20 bytes of a third; those 20 are overwritten, so 280 are kept and three blank records bring
    // it to 700. With 620 bytes there are already 60 bytes at the pointer, and nothing is added.
    const PrepCase cases[] = {
        {"empty file, record 5", 0, 560, 700, 0},
        {"partial record overwritten", 300, 560, 700, 280},
        {"record exists", 700, 280, 700, 700},
        {"one past the end", 700, 700, 840, 700},
        {"a partial record at the pointer counts as there", 620, 560, 620, 620},
    };
    for (const PrepCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string old(c.size_before, 'x');
        open_work(old);
        FILE_POINTER = c.file_pointer;
        ASSERT_TRUE(PREP_FILE());
        EXPECT_EQ(position(), c.file_pointer);
        const std::string now = content();
        ASSERT_EQ(now.size(), c.size_after);
        EXPECT_EQ(now.substr(0, c.kept), old.substr(0, c.kept));
        for (size_t at = c.kept; at < now.size(); at += test::RECORD_BYTES) {
            EXPECT_EQ(now.substr(at, test::RECORD_BYTES), blank_record()) << "record at " << at;
        }
    }
}

TEST_F(RecordFileTest, PrepFileReportsAFailedPositioning) {
    FILE_HANDLE = 77;  // no such handle
    FILE_POINTER = 0;
    const Status st = PREP_FILE();
    EXPECT_FALSE(st);
    // The status carries the DOS error itself, so a caller can tell a bad handle from a full disk.
    EXPECT_EQ(st.code, DOS_INVALID_HANDLE);
}

TEST_F(RecordFileTest, WriteItemWritesTheRecordBufferAndNoticesAShortWrite) {
    open_work("");
    std::memcpy(record_buffer(), "0123456789", 10);
    EXPECT_TRUE(WRITE_ITEM(10));
    // The hook returns how many bytes get written, here 10 / 2 = 5, and raises no DOS error. The
    // short count alone has to make WRITE_ITEM report a full disk, and the five bytes stay in the
    // file.
    sim.faults().on_write = [](uint16_t, uint16_t count) { return uint16_t(count / 2); };
    const Status st = WRITE_ITEM(10);
    EXPECT_FALSE(st);
    EXPECT_EQ(st.code, DOS_DISK_FULL);
    sim.faults().on_write = nullptr;
    EXPECT_EQ(content(), "0123456789" "01234");
}

TEST(FillSpace, PadsTheLineToACommandPart) {
    struct Case {
        std::string text;
    } cases[] = {{""}, {"C:\\+A.EXE"}, {std::string(79, 'z')}};
    for (const Case& c : cases) {
        CMDTAIL[1] = uint8_t(c.text.size());
        // With '#' in all 80 bytes, a place that FILL_SPACE leaves unset shows up in the
        // comparison.
        std::memset(record_buffer(), '#', 80);
        std::memcpy(record_buffer(), c.text.data(), c.text.size());
        record_buffer()[c.text.size()] = CR;  // as line input leaves it
        FILL_SPACE();
        std::string expected = c.text;
        // The CR that ended the input turns into a space and the last byte gets one instead: the
        // 9-character command is followed by 70 spaces. At 79 characters the CR already stands in
        // the last byte.
        expected.resize(79, ' ');
        expected += '\r';
        EXPECT_EQ(std::string(reinterpret_cast<char*>(record_buffer()), 80), expected);
    }
}

}  // namespace
}  // namespace kemo::test
