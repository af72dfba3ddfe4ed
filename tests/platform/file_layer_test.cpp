/*
 * Exercises DosFileLayer against a real host file system. Drives are mapped onto temporary
 * directories, the layer is called with DOS paths and handles, and the outcome is checked both in
 * the returned status and in what std::filesystem then finds on the host. Calls that yield
 * something return a Result with a status and a value, the others a bare Status, and refusals are
 * compared as Status::failure(code). Paths are resolved through the drive table and each drive's
 * current directory, so the order of map_drive, select_drive and set_directory calls decides where
 * a relative path lands.
 */
#include "platform/dos/file_layer.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <string>

namespace kemo {
namespace {

namespace fs = std::filesystem;

// Drive H: and D: over two fresh temporary directories.
class FileLayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kemo-files-XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
        // buffer. If it fails, the assertion leaves SetUp with base still empty.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        base = pattern;
        home = base / "home";
        other = base / "other";
        fs::create_directories(home / "SUB");
        fs::create_directories(other);
        // H: has to be mapped first: the first drive mapped becomes the current one, and the tests
        // count on paths without a drive letter landing in home.
        files.map_drive('H', home.string());
        files.map_drive('D', other.string());
    }
    void TearDown() override {
        // TearDown also runs after a SetUp that failed, when base may be empty. The error_code
        // overloads then report the problem in ec instead of throwing out of the fixture.
        files.close_all();
        std::error_code ec;
        fs::permissions(base, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(base, ec);
    }

    // The stream is a temporary, so it is flushed and closed at the end of the statement and the
    // layer sees the complete text at once. An existing file is replaced.
    static void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
    static std::string contents(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Returns the host path that a DOS path resolves to, without opening anything. A failed
    // resolve is recorded here with its error code, and the test goes on with whatever value the
    // result holds.
    std::string host(const std::string& dos_path) {
        Result<std::string> r = files.resolve(dos_path);
        EXPECT_TRUE(r) << dos_path << " -> error " << r.status.code;
        return r.value;
    }

    fs::path base, home, other;
    DosFileLayer files;
};

// All cases run in order on one layer and one set of files, so a refused call that changed
// something would also disturb the cases after it. A missing last component gives "file not
// found", while a missing or non-directory parent gives "path not found".
TEST_F(FileLayerTest, ReportsDosErrorCodes) {
    put(home / "KEMO.RTS", "x");
    put(other / "B.TXT", "x");
    put(home / "LOCKED.TXT", "x");
    // On a POSIX host, deleting a file depends on the permissions of its directory, not of the
    // file. The host would let LOCKED.TXT go, so the "unlink read-only" refusal has to come from
    // the layer itself.
    fs::permissions(home / "LOCKED.TXT", fs::perms::owner_read);
    struct Case {
        const char* what;
        std::function<Status(DosFileLayer&)> call;
        uint16_t code;
    };
    // Keeps just the status, so that calls returning different Result types fit the one signature
    // in Case.
    auto status = [](auto r) { return r.status; };
    // The handles 3, 42 and 99 have not been opened here. get_directory counts drives from 1, with
    // 0 for the current one, so 26 asks for Z:, which is not mapped. The lower-case kemo.rts must
    // be recognised as the existing KEMO.RTS for the create_new and rename cases to be refused.
    const Case cases[] = {
        {"open missing file", [&](DosFileLayer& f) { return status(f.open("NONE.TXT", 0)); }, DOS_FILE_NOT_FOUND},
        {"open in missing dir", [&](DosFileLayer& f) { return status(f.open("NODIR\\A.TXT", 0)); }, DOS_PATH_NOT_FOUND},
        {"file used as dir", [&](DosFileLayer& f) { return status(f.open("KEMO.RTS\\A", 0)); }, DOS_PATH_NOT_FOUND},
        {"create in missing dir", [&](DosFileLayer& f) { return status(f.create("NODIR\\A.TXT", 0)); }, DOS_PATH_NOT_FOUND},
        {"open access 3", [&](DosFileLayer& f) { return status(f.open("KEMO.RTS", 3)); }, DOS_INVALID_ACCESS},
        {"open a directory", [&](DosFileLayer& f) { return status(f.open("SUB", 0)); }, DOS_ACCESS_DENIED},
        {"create over a directory", [&](DosFileLayer& f) { return status(f.create("SUB", 0)); }, DOS_ACCESS_DENIED},
        {"create_new on existing", [&](DosFileLayer& f) { return status(f.create_new("kemo.rts", 0)); }, DOS_FILE_EXISTS},
        {"unmapped drive", [&](DosFileLayer& f) { return status(f.open("Q:\\A.TXT", 0)); }, DOS_INVALID_DRIVE},
        {"close bad handle", [&](DosFileLayer& f) { return f.close(42); }, DOS_INVALID_HANDLE},
        {"read bad handle", [&](DosFileLayer& f) { char b; return status(f.read(3, &b, 1)); }, DOS_INVALID_HANDLE},
        {"commit bad handle", [&](DosFileLayer& f) { return f.commit(99); }, DOS_INVALID_HANDLE},
        {"unlink missing", [&](DosFileLayer& f) { return f.unlink("NONE.TXT"); }, DOS_FILE_NOT_FOUND},
        {"unlink directory", [&](DosFileLayer& f) { return f.unlink("SUB"); }, DOS_ACCESS_DENIED},
        {"unlink read-only", [&](DosFileLayer& f) { return f.unlink("LOCKED.TXT"); }, DOS_ACCESS_DENIED},
        {"rename onto existing", [&](DosFileLayer& f) { return f.rename("LOCKED.TXT", "kemo.rts"); }, DOS_ACCESS_DENIED},
        {"rename missing source", [&](DosFileLayer& f) { return f.rename("NONE.TXT", "NEW.TXT"); }, DOS_FILE_NOT_FOUND},
        {"rename across drives", [&](DosFileLayer& f) { return f.rename("KEMO.RTS", "D:\\K.RTS"); }, DOS_NOT_SAME_DEVICE},
        {"set missing dir", [&](DosFileLayer& f) { return f.set_directory("NODIR"); }, DOS_PATH_NOT_FOUND},
        {"set dir to a file", [&](DosFileLayer& f) { return f.set_directory("KEMO.RTS"); }, DOS_PATH_NOT_FOUND},
        {"get dir unmapped", [&](DosFileLayer& f) { return status(f.get_directory(26)); }, DOS_INVALID_DRIVE},
        {"empty path", [&](DosFileLayer& f) { return status(f.open("", 0)); }, DOS_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(files), Status::failure(c.code)) << c.what;
    }
    // A failed open or create must not keep a slot in the handle table, and the refused unlink and
    // rename must leave both files as they were.
    EXPECT_EQ(files.open_count(), 0);
    EXPECT_TRUE(fs::exists(home / "LOCKED.TXT"));
    EXPECT_EQ(contents(home / "KEMO.RTS"), "x");
}

TEST_F(FileLayerTest, HostPermissionRefusalIsAccessDenied) {
    // The superuser passes the host's permission checks, so the open would succeed and the
    // expected refusal could not be observed.
    if (::geteuid() == 0) GTEST_SKIP() << "root is never refused";
    put(home / "SECRET.TXT", "x");
    fs::permissions(home / "SECRET.TXT", fs::perms::none);
    EXPECT_EQ(files.open("SECRET.TXT", 0).status, Status::failure(DOS_ACCESS_DENIED));
}

// Several host errors share one DOS code. ENOENT maps to 2 here, yet a POSIX host also reports
// ENOENT for a missing parent directory, so the layer needs more than this mapping to answer "path
// not found" for NODIR\A.TXT.
TEST(FileLayerErrno, MapsHostErrorsToDosCodes) {
    const std::pair<int, uint16_t> table[] = {
        {ENOENT, 2}, {ENOTDIR, 3}, {ENAMETOOLONG, 3}, {EMFILE, 4}, {ENFILE, 4},  {EACCES, 5},
        {EPERM, 5},  {EISDIR, 5},  {EROFS, 5},        {EBADF, 6},  {EEXIST, 80}, {EXDEV, 17},
        {EIO, 31},   {ENOMEM, 31},
    };
    for (auto [err, code] : table) EXPECT_EQ(DosFileLayer::error_from_errno(err), code) << "errno " << err;
}

// Opening the same file repeatedly gives a new handle each time, numbered upward without gaps,
// until MAX_OPEN are in use.
TEST_F(FileLayerTest, HandlesAreNumberedFromFirstAndLimited) {
    put(home / "A.TXT", "x");
    std::vector<uint16_t> handles;
    for (int i = 0; i < DosFileLayer::MAX_OPEN; ++i) {
        Result<uint16_t> h = files.open("A.TXT", 0);
        ASSERT_TRUE(h);
        EXPECT_EQ(h.value, DosFileLayer::FIRST_HANDLE + i);
        handles.push_back(h.value);
    }
    EXPECT_EQ(files.open("A.TXT", 0).status, Status::failure(DOS_TOO_MANY_OPEN_FILES));
    EXPECT_EQ(files.create("B.TXT", 0).status, Status::failure(DOS_TOO_MANY_OPEN_FILES));
    // The limit has to be checked before the host file is made; otherwise a create that fails for
    // want of a handle would leave an empty B.TXT behind.
    EXPECT_FALSE(fs::exists(home / "B.TXT"));

    // With the table full, closing this one handle leaves a single gap, FIRST_HANDLE + 3, and the
    // next open must fill it.
    ASSERT_TRUE(files.close(handles[3]));
    EXPECT_FALSE(files.is_file_handle(handles[3]));
    EXPECT_EQ(files.open("A.TXT", 0).value, handles[3]);  // the lowest free number comes back
    files.close_all();
    EXPECT_EQ(files.open_count(), 0);
}

TEST_F(FileLayerTest, NoInheritBitAndCloseOnExec) {
    put(home / "A.TXT", "x");
    // The low bits of the mode choose the access and bit 7 marks the handle as private: 0x02 is
    // read and write, inheritable, while 0x81 is 0x80 plus 1, private and write only.
    Result<uint16_t> shared = files.open("A.TXT", 0x02);
    Result<uint16_t> priv = files.open("A.TXT", 0x81);
    ASSERT_TRUE(shared && priv);
    EXPECT_FALSE(files.is_private(shared.value));
    EXPECT_TRUE(files.is_private(priv.value));

    // Every descriptor of the layer is close-on-exec.
    int seen = 0;
    // Each entry is a symlink named after a descriptor number and pointing at the open file.
    // Comparing the target with A.TXT skips unrelated descriptors, including the one this
    // directory iteration uses.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) != home / "A.TXT") continue;
        int fd = std::stoi(entry.path().filename().string());
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
        ++seen;
    }
    // One descriptor for each of the two handles. Without this count the loop would pass even if
    // it had matched nothing.
    EXPECT_EQ(seen, 2);
}

TEST_F(FileLayerTest, DestructorClosesOpenFiles) {
    put(home / "A.TXT", "x");
    // The iteration holds a descriptor of its own while it counts. That adds the same one to every
    // count, so the comparisons between counts still hold.
    auto count_fds = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), {}); };
    const auto before = count_fds();
    {
        // A separate layer in an inner scope: nothing closes its two files explicitly, so the
        // count can return to its earlier value only through the destructor. C: is its first drive
        // and therefore current.
        DosFileLayer layer;
        layer.map_drive('C', home.string());
        ASSERT_TRUE(layer.open("A.TXT", 0));
        ASSERT_TRUE(layer.create("B.TXT", 0));
        EXPECT_EQ(count_fds(), before + 2);
    }
    EXPECT_EQ(count_fds(), before);
}

TEST_F(FileLayerTest, CreateWriteReadRoundTrip) {
    put(home / "OLD.TXT", "previous content");
    Result<uint16_t> h = files.create("old.txt", 0);  // empties the existing file, keeps its name
    ASSERT_TRUE(h);
    EXPECT_EQ(contents(home / "OLD.TXT"), "");
    EXPECT_EQ(files.write(h.value, "hello", 5).value, 5);
    // The write left the position at 5, the end of the file. Without going back to 0 the read
    // below would return no bytes.
    ASSERT_TRUE(files.seek(h.value, 0, 0));
    char buf[16] = {};
    // Asking for 16 bytes when 5 remain is a success with a short count, and a further read at the
    // end gives 0, also without an error.
    EXPECT_EQ(files.read(h.value, buf, sizeof buf).value, 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(files.read(h.value, buf, sizeof buf).value, 0);  // end of file
    EXPECT_TRUE(files.commit(h.value));
    EXPECT_TRUE(files.close(h.value));
    // The first close gave the number up, so a second close must be refused like that of any
    // handle that is not open.
    EXPECT_EQ(files.close(h.value), Status::failure(DOS_INVALID_HANDLE));

    Result<uint16_t> fresh = files.create_new("NEW.TXT", 0);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fs::exists(home / "NEW.TXT"));
}

TEST_F(FileLayerTest, AccessModeIsEnforcedPerHandle) {
    put(home / "A.TXT", "abc");
    Result<uint16_t> ro = files.open("A.TXT", 0);
    Result<uint16_t> wo = files.open("A.TXT", 1);
    ASSERT_TRUE(ro && wo);
    char b;
    EXPECT_EQ(files.write(ro.value, "x", 1).status, Status::failure(DOS_ACCESS_DENIED));
    // A write of no bytes sets the file's length to the current position, which is 0 here. The
    // access check must therefore come before the zero-length case, or a read-only handle could
    // empty the file.
    EXPECT_EQ(files.write(ro.value, "", 0).status, Status::failure(DOS_ACCESS_DENIED));
    EXPECT_EQ(files.read(wo.value, &b, 1).status, Status::failure(DOS_ACCESS_DENIED));
    EXPECT_EQ(contents(home / "A.TXT"), "abc");
}

TEST_F(FileLayerTest, WriteOfZeroTruncatesAtThePosition) {
    put(home / "A.TXT", "0123456789");
    Result<uint16_t> h = files.open("A.TXT", 2);
    ASSERT_TRUE(h);
    // Position 4 in a ten-byte file: the write of no bytes cuts it to "0123". The buffer may be
    // null because nothing is taken from it.
    ASSERT_EQ(files.seek(h.value, 0, 4).value, 4u);
    EXPECT_EQ(files.write(h.value, nullptr, 0).value, 0);
    EXPECT_EQ(contents(home / "A.TXT"), "0123");
    // Seeking past the end is allowed and does not change the file by itself. The write of no
    // bytes that follows grows it from 4 to 6 bytes.
    ASSERT_TRUE(files.seek(h.value, 0, 6));
    EXPECT_EQ(files.write(h.value, nullptr, 0).value, 0);  // beyond the end: extends
    EXPECT_EQ(fs::file_size(home / "A.TXT"), 6u);
}

TEST_F(FileLayerTest, SeekMethods) {
    put(home / "A.TXT", std::string(100, 'x'));
    Result<uint16_t> h = files.open("A.TXT", 0);
    ASSERT_TRUE(h);
    struct Case {
        uint8_t method;
        int32_t offset;
        bool ok;
        uint32_t position;  // after the call, whether it succeeded or not
    };
    // The cases form a chain in which each starts where the one before left off, so their order
    // matters. In the 100-byte file: 10, then 10 + 5 = 15, 15 - 15 = 0, 100 - 10 = 90 and 100 + 20
    // = 120. From there 120 - 121 and 100 - 101 both come to -1 and are refused, as is method 3,
    // and the position stays at 120.
    const Case cases[] = {
        {0, 10, true, 10},      {1, 5, true, 15},      {1, -15, true, 0},     {2, -10, true, 90},
        {2, 20, true, 120},     {1, -121, false, 120}, {2, -101, false, 120}, {3, 0, false, 120},
        {0, -1, true, 0xFFFFFFFFu},  // from the start the position is unsigned
        {2, 0, true, 100},
    };
    for (const Case& c : cases) {
        Result<uint32_t> r = files.seek(h.value, c.method, c.offset);
        EXPECT_EQ(bool(r), c.ok) << int(c.method) << "," << c.offset;
        EXPECT_EQ(r.status.code, c.ok ? DOS_OK : DOS_INVALID_FUNCTION);
        // A refused seek reports 0 as its value, not the old position. The relative seek by 0
        // below reads the real position without moving it, which shows that a refusal left it
        // alone.
        EXPECT_EQ(r.value, c.ok ? c.position : 0u);
        EXPECT_EQ(files.seek(h.value, 1, 0).value, c.position) << int(c.method) << "," << c.offset;
    }
}

TEST_F(FileLayerTest, RenameMovesAndNeverReplaces) {
    put(home / "KEMO.TMP", "new");
    // The source is found as KEMO.TMP whatever the case given. No entry matches the target yet, so
    // the new file takes the spelling passed in.
    ASSERT_TRUE(files.rename("kemo.tmp", "SUB\\kemo.rts"));
    EXPECT_FALSE(fs::exists(home / "KEMO.TMP"));
    EXPECT_EQ(contents(home / "SUB" / "kemo.rts"), "new");

    put(home / "A.TXT", "a");
    // The target matches the existing kemo.rts when case is ignored. POSIX rename would silently
    // replace a target of the same name, so the layer must detect the match and refuse, leaving
    // both files with their contents.
    EXPECT_EQ(files.rename("A.TXT", "sub/KEMO.RTS"), Status::failure(DOS_ACCESS_DENIED));
    EXPECT_EQ(contents(home / "SUB" / "kemo.rts"), "new");
    EXPECT_EQ(contents(home / "A.TXT"), "a");

    ASSERT_TRUE(files.unlink("A.TXT"));
    EXPECT_FALSE(fs::exists(home / "A.TXT"));
}

TEST_F(FileLayerTest, NamesMatchExistingEntriesIgnoringCase) {
    put(home / "KEMO.RTS", "rts");
    put(home / "SUB" / "Data.Txt", "d");
    EXPECT_EQ(host("kemo.rts"), (home / "KEMO.RTS").string());
    // Matching is done for each component of the path, directories included, and the result
    // carries the spelling found on the host.
    EXPECT_EQ(host("sub\\DATA.TXT"), (home / "SUB" / "Data.Txt").string());
    EXPECT_EQ(host("sub\\new.txt"), (home / "SUB" / "new.txt").string());  // a new name is kept as given

    char buf[3];
    Result<uint16_t> h = files.open("Kemo.Rts", 0);
    ASSERT_TRUE(h);
    EXPECT_EQ(files.read(h.value, buf, 3).value, 3);
    EXPECT_EQ(std::string(buf, 3), "rts");

    // Entries that differ only in case: the exact spelling wins, otherwise
    // the first in byte order.
    put(home / "log.txt", "1");
    put(home / "Log.txt", "2");
    EXPECT_EQ(host("Log.txt"), (home / "Log.txt").string());
    EXPECT_EQ(host("log.txt"), (home / "log.txt").string());
    // Neither entry is spelled LOG.TXT, so byte order decides: 'L' is 0x4C and 'l' is 0x6C, which
    // puts Log.txt first.
    EXPECT_EQ(host("LOG.TXT"), (home / "Log.txt").string());
}

TEST_F(FileLayerTest, BothSeparatorsAndDrivePrefixes) {
    put(home / "SUB" / "A.TXT", "a");
    const std::string expected = (home / "SUB" / "A.TXT").string();
    // Mixed and doubled separators, "." and ".." components and a lower-case drive letter must all
    // come to the same file. H:SUB without a separator after the colon starts at the current
    // directory of H:, which is still the root here.
    for (const char* path : {"SUB\\A.TXT", "SUB/A.TXT", "h:\\sub/a.txt", "H:/SUB\\\\A.TXT", "\\SUB\\.\\A.TXT",
                             "H:SUB\\A.TXT", "SUB\\..\\SUB\\A.TXT"}) {
        EXPECT_EQ(host(path), expected) << path;
    }
    EXPECT_EQ(host("D:X.TXT"), (other / "X.TXT").string());
    // A bare drive letter means that drive's current directory. It is the root here, so both forms
    // give the mapped path without a trailing separator.
    EXPECT_EQ(host("H:"), home.string());
    EXPECT_EQ(host("H:\\"), home.string());
}

TEST_F(FileLayerTest, DotDotNeverLeavesTheDriveRoot) {
    fs::create_directories(home / "SUB" / "DEEP");
    ASSERT_TRUE(files.set_directory("SUB\\DEEP"));
    // From SUB\DEEP two ".." steps reach the root, and further ones stay there instead of climbing
    // into the host directory above. The forms with a leading separator start at the root, so
    // their extra ".." has no effect either.
    for (const char* path : {"..\\..\\..\\..\\X.TXT", "\\..\\X.TXT", "H:..\\..\\..\\X.TXT", "../../../../../X.TXT",
                             "H:\\SUB\\..\\..\\X.TXT"}) {
        EXPECT_EQ(host(path), (home / "X.TXT").string()) << path;
    }
    EXPECT_EQ(host(".."), (home / "SUB").string());
    ASSERT_TRUE(files.set_directory("..\\..\\..\\.."));
    // The root is reported as an empty string, and other directories come without a drive or a
    // leading backslash.
    EXPECT_EQ(files.get_directory(0).value, "");
    Result<uint16_t> h = files.create("..\\..\\ESCAPE.TXT", 0);
    ASSERT_TRUE(h);
    EXPECT_TRUE(fs::exists(home / "ESCAPE.TXT"));
    // base is the host parent of the root of H:, where the file would appear if ".." were handed
    // on to the host.
    EXPECT_FALSE(fs::exists(base / "ESCAPE.TXT"));
}

TEST_F(FileLayerTest, HostAbsolutePaths) {
    put(home / "SUB" / "A.TXT", "a");
    EXPECT_EQ(host((home / "SUB" / "A.TXT").string()), (home / "SUB" / "A.TXT").string());
    // Host paths go through the same matching as DOS paths: case is ignored and ".." is resolved.
    EXPECT_EQ(host((home / "sub" / "a.txt").string()), (home / "SUB" / "A.TXT").string());
    EXPECT_EQ(host((home / "SUB" / ".." / "SUB" / "A.TXT").string()), (home / "SUB" / "A.TXT").string());
    Result<uint16_t> h = files.open((home / "SUB" / "A.TXT").string(), 0);
    ASSERT_TRUE(h);
    EXPECT_EQ(files.open((home / "NODIR" / "A.TXT").string(), 0).status, Status::failure(DOS_PATH_NOT_FOUND));

    // A host directory becomes current on the drive with the deepest root
    // that holds it, and that drive is selected.
    files.map_drive('C', base.string());
    // Only C: has a root that holds base itself, so this selects C: although H: was current.
    ASSERT_TRUE(files.set_directory(base.string()));
    EXPECT_EQ(files.current_drive(), 'C' - 'A');
    files.select_drive(3);  // D:
    // The directory lies under both C: (base) and H: (home). The deeper root wins, so H: is
    // selected and its directory is SUB, not home\SUB on C:. Selecting D: first makes the change
    // of drive visible.
    ASSERT_TRUE(files.set_directory((home / "sub").string()));
    EXPECT_EQ(files.current_drive(), 'H' - 'A');
    EXPECT_EQ(files.get_directory(0).value, "SUB");
    EXPECT_EQ(host("A.TXT"), (home / "SUB" / "A.TXT").string());
    EXPECT_EQ(files.set_directory("/"), Status::failure(DOS_PATH_NOT_FOUND));  // no drive holds it
}

TEST_F(FileLayerTest, DriveTableAndCurrentDirectories) {
    EXPECT_EQ(files.current_drive(), 'H' - 'A');  // the first drive mapped becomes current
    EXPECT_EQ(files.drive_count(), 8);            // up to H:
    // Drive numbers start at 0 for A: in drive_mapped, select_drive and current_drive, so 3 is D:
    // and 2 is C:. get_directory counts from 1, so 4 is D: and 8 is H:.
    EXPECT_TRUE(files.drive_mapped(3));
    EXPECT_FALSE(files.drive_mapped(2));
    files.select_drive(2);  // unmapped C: changes nothing
    EXPECT_EQ(files.current_drive(), 'H' - 'A');
    files.select_drive(200);
    EXPECT_EQ(files.current_drive(), 'H' - 'A');

    fs::create_directories(other / "Work" / "Deep");
    // Each drive keeps a current directory of its own, stored in the host's spelling: "work\deep"
    // comes back as Work\Deep.
    ASSERT_TRUE(files.set_directory("d:\\work\\deep"));  // another drive's directory
    EXPECT_EQ(files.current_drive(), 'H' - 'A');          // does not select that drive
    EXPECT_EQ(files.get_directory(4).value, "Work\\Deep");
    EXPECT_EQ(files.get_directory(0).value, "");
    ASSERT_TRUE(files.set_directory("SUB"));
    EXPECT_EQ(files.get_directory(8).value, "SUB");
    // A drive letter without a separator is relative to the directory kept for that drive, even
    // while H: is current.
    EXPECT_EQ(host("D:X"), (other / "Work" / "Deep" / "X").string());
    ASSERT_TRUE(files.set_directory("D:.."));
    EXPECT_EQ(files.get_directory(4).value, "Work");

    DosFileLayer small;
    EXPECT_EQ(small.drive_count(), 5);  // like LASTDRIVE=E
    small.map_drive('Z', home.string());
    EXPECT_EQ(small.drive_count(), 26);
}

TEST_F(FileLayerTest, DiskFullWriteReportsShortCount) {
    // The hook is given the handle and the requested count and returns how many bytes get through.
    // For 4000 that is 2000, and the call must still succeed: a full disk shows as a short count,
    // not as an error status.
    files.faults.on_write = [](uint16_t, uint16_t count) { return uint16_t(count / 2); };
    Result<uint16_t> h = files.create("BIG.DAT", 0);
    ASSERT_TRUE(h);
    const std::string data(4000, 'v');
    Result<uint16_t> w = files.write(h.value, data.data(), 4000);
    ASSERT_TRUE(w);
    EXPECT_EQ(w.value, 2000);
    EXPECT_EQ(fs::file_size(home / "BIG.DAT"), 2000u);

    files.faults.on_write = [](uint16_t, uint16_t) { return uint16_t(0); };
    EXPECT_EQ(files.write(h.value, data.data(), 10).value, 0);
}

// A real refusal of the kernel to let the file grow (the file size limit,
// which fails a write as a full disk would) in a child process of its own.
TEST_F(FileLayerTest, RealRefusalToGrowIsAShortCount) {
    // Opened before the child process is started, so the child can write through the same handle
    // and the file remains for the parent to check.
    Result<uint16_t> h = files.create("BIG.DAT", 0);
    ASSERT_TRUE(h);
    const uint16_t handle = h.value;
    auto write_past_the_limit = [&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // An unprivileged process cannot raise its hard limit again, which is why the limit is set
        // in the child alone. SIGXFSZ has to be ignored first, since its default action would kill
        // the child instead of letting the write fail.
        struct rlimit limit;
        limit.rlim_cur = limit.rlim_max = 3;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(10);
        const Result<uint16_t> first = files.write(handle, "abcdef", 6);
        const Result<uint16_t> second = files.write(handle, "gh", 2);
        // With a limit of 3 bytes, the write of 6 gets 3 through and the next gets none, and both
        // must count as successes. _Exit skips destructors and exit handlers, so the child does
        // not clean up the directory the parent still uses.
        std::_Exit(first && first.value == 3 && second && second.value == 0 ? 0 : 1);
    };
    EXPECT_EXIT(write_past_the_limit(), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(contents(home / "BIG.DAT"), "abc");
}

// Only regular files are files: a device, FIFO, socket or directory, also
// behind a symlink, is refused with "access denied" before it is opened, by
// every way of opening; nothing is read from or written to it, and it stays.
TEST_F(FileLayerTest, OnlyRegularFilesAreOpenedOrCreated) {
    // Opening a FIFO for reading normally blocks until a writer appears, so a layer that opened
    // first and checked the type afterwards could hang here.
    ASSERT_EQ(::mkfifo((home / "FIFO.IUS").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", home / "ZERO.IUS");
    fs::create_symlink(home / "FIFO.IUS", home / "LINKED.IUS");
    fs::create_symlink(home / "SUB", home / "DIRLINK.IUS");
    const std::string socket_path = (home / "SOCK.IUS").string();
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The strict comparison leaves room for a terminator, which the zeroed structure supplies
    // because memcpy copies the characters alone. The bind below then creates the socket's entry
    // in the directory.
    ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size());
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    put(home / "PLAIN.IUS", "x");
    fs::create_symlink(home / "PLAIN.IUS", home / "TOPLAIN.IUS");

    // The last two names are host paths outside both mapped drives and must meet the same refusal
    // as names on a drive.
    const char* const refused[] = {"FIFO.IUS", "ZERO.IUS", "LINKED.IUS", "DIRLINK.IUS", "SOCK.IUS", "/dev/null",
                                   "/dev/full"};
    for (const char* name : refused) {
        SCOPED_TRACE(name);
        for (uint8_t mode : {0, 1, 2, 0x80}) EXPECT_EQ(files.open(name, mode).status, Status::failure(DOS_ACCESS_DENIED));
        EXPECT_EQ(files.create(name, 0).status, Status::failure(DOS_ACCESS_DENIED));
        // The test asks only that create_new fails and does not fix the error code.
        EXPECT_FALSE(files.create_new(name, 0));
    }
    EXPECT_EQ(files.open_count(), 0);
    EXPECT_TRUE(fs::is_fifo(home / "FIFO.IUS"));
    EXPECT_TRUE(fs::is_socket(home / "SOCK.IUS"));
    EXPECT_TRUE(fs::is_character_file("/dev/zero"));
    ::close(sock);

    // A symlink to a regular file is that file for reading; it is never
    // written through, created over or truncated through.
    Result<uint16_t> h = files.open("TOPLAIN.IUS", 0);
    ASSERT_TRUE(h);
    char c = 0;
    EXPECT_EQ(files.read(h.value, &c, 1).value, 1);
    EXPECT_EQ(c, 'x');
    // Modes 1, 2 and 0x81 all include write access, so bit 7 must not hide the access bits from
    // the symlink check.
    for (uint8_t mode : {1, 2, 0x81}) EXPECT_EQ(files.open("TOPLAIN.IUS", mode).status, Status::failure(DOS_ACCESS_DENIED));
    EXPECT_FALSE(files.create_new("TOPLAIN.IUS", 0));
    fs::create_symlink(home / "NEW.TXT", home / "DANGLING.TMP");  // would make NEW.TXT
    EXPECT_FALSE(files.create_new("DANGLING.TMP", 0));
    EXPECT_FALSE(fs::exists(home / "NEW.TXT"));
    // A create that replaces replaces the link, not what it points at.
    for (const char* link : {"TOPLAIN.IUS", "DANGLING.TMP"}) {
        SCOPED_TRACE(link);
        Result<uint16_t> made = files.create(link, 0);
        ASSERT_TRUE(made);
        EXPECT_EQ(files.write(made.value, "new", 3).value, 3);
        EXPECT_TRUE(files.close(made.value));
        EXPECT_FALSE(fs::is_symlink(home / link));
        // The three bytes landed in a new regular file under the link's name. The checks after the
        // loop confirm that PLAIN.IUS still has its single byte and that the dangling link's
        // target was not made.
        EXPECT_EQ(fs::file_size(home / link), 3u);
    }
    EXPECT_FALSE(fs::exists(home / "NEW.TXT"));
    EXPECT_EQ(fs::file_size(home / "PLAIN.IUS"), 1u);
}

TEST_F(FileLayerTest, FaultHooksFailTheirCalls) {
    put(home / "A.TXT", "abc");
    // Opened before the hooks are armed, so that the read, commit and close cases hold a valid
    // handle and reach their hooks.
    Result<uint16_t> h = files.open("A.TXT", 2);
    ASSERT_TRUE(h);
    const uint16_t handle = h.value;
    std::string seen;
    // arm installs one hook, call makes the request it should stop, and the code returned by the
    // hook must come back unchanged as the status.
    struct Case {
        const char* what;
        std::function<void(FileFaults&)> arm;
        std::function<Status(DosFileLayer&)> call;
        uint16_t code;
        const char* sees;  // the host file the hook is shown, if it is shown one
    };
    const Case cases[] = {
        {"open refused", [&](FileFaults& f) { f.on_open = [&](const std::string& p, uint8_t) { seen = p; return uint16_t(5); }; },
         [](DosFileLayer& l) { return l.open("a.txt", 0).status; }, 5, "A.TXT"},
        {"create refused", [&](FileFaults& f) { f.on_create = [&](const std::string& p) { seen = p; return uint16_t(5); }; },
         [](DosFileLayer& l) { return l.create_new("NEW.TXT", 0).status; }, 5, "NEW.TXT"},
        {"read error", [&](FileFaults& f) { f.on_read = [](uint16_t, uint16_t) { return uint16_t(30); }; },
         [&](DosFileLayer& l) { char b; return l.read(handle, &b, 1).status; }, 30, nullptr},
        {"rename refused", [&](FileFaults& f) { f.on_rename = [&](const std::string& a, const std::string&) { seen = a; return uint16_t(5); }; },
         [](DosFileLayer& l) { return l.rename("a.txt", "B.TXT"); }, 5, "A.TXT"},
        {"unlink refused", [&](FileFaults& f) { f.on_unlink = [&](const std::string& p) { seen = p; return uint16_t(5); }; },
         [](DosFileLayer& l) { return l.unlink("A.TXT"); }, 5, "A.TXT"},
        {"commit fails", [&](FileFaults& f) { f.on_commit = [](uint16_t) { return uint16_t(31); }; },
         [&](DosFileLayer& l) { return l.commit(handle); }, 31, nullptr},
    };
    for (const Case& c : cases) {
        // Hooks stay installed until they are replaced, so each case starts from an empty set and
        // an empty record.
        files.faults = FileFaults{};
        seen.clear();
        c.arm(files.faults);
        EXPECT_EQ(c.call(files), Status::failure(c.code)) << c.what;
        // Hooks that take a path get the resolved host path: a call for "a.txt" shows them
        // home/A.TXT. The read and commit hooks get no path, so nothing is recorded for them.
        EXPECT_EQ(seen, c.sees ? (home / c.sees).string() : "") << c.what;
    }
    EXPECT_FALSE(fs::exists(home / "NEW.TXT"));
    EXPECT_EQ(contents(home / "A.TXT"), "abc");

    // A refused close still gives the handle up.
    files.faults = FileFaults{};
    files.faults.on_close = [](uint16_t) { return uint16_t(31); };
    EXPECT_EQ(files.close(handle), Status::failure(31));
    EXPECT_FALSE(files.is_file_handle(handle));
}

}  // namespace
}  // namespace kemo
