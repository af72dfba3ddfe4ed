// DOS files and directories over real files: one layer for both backends.
// DOS names are matched case-insensitively against existing entries, "\" and
// "/" both separate, and the drive table maps letters to host directories.
// Errors come back as DOS error codes derived from errno.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace kemo {

// Decisions a test can take per call to inject faults. Each hook returns
// DOS_OK to let the call go on, or the error code to fail it with.
struct FileFaults {
    std::function<uint16_t(const std::string& host_path, uint8_t access)> on_open;
    std::function<uint16_t(const std::string& host_path)> on_create;
    // Returns how many of the requested bytes the disk takes (a short count
    // models a full disk).
    std::function<uint16_t(uint16_t handle, uint16_t count)> on_write;
    std::function<uint16_t(uint16_t handle, uint16_t count)> on_read;
    std::function<uint16_t(const std::string& from, const std::string& to)> on_rename;
    std::function<uint16_t(const std::string& host_path)> on_unlink;
    std::function<uint16_t(uint16_t handle)> on_close;
    std::function<uint16_t(uint16_t handle)> on_commit;
};

class DosFileLayer {
public:
    static constexpr int MAX_OPEN = 20;   // files open at once
    static constexpr uint16_t FIRST_HANDLE = 5;  // 0-4 are the standard devices

    DosFileLayer();
    ~DosFileLayer();
    DosFileLayer(const DosFileLayer&) = delete;
    DosFileLayer& operator=(const DosFileLayer&) = delete;

    // --- drive table ---
    // Maps drive letter (A-Z) to a host directory, which is that drive's root;
    // its current directory becomes the root. While the current drive is not
    // mapped, the drive mapped first becomes current.
    void map_drive(char letter, const std::string& host_root);
    bool drive_mapped(uint8_t drive) const;  // 0 = A
    uint8_t drive_count() const;             // the LASTDRIVE value DOS reports: the highest mapped letter, at least 5 (E:)
    uint8_t current_drive() const { return current_drive_; }
    void select_drive(uint8_t drive);  // ignored for an unmapped drive, as DOS does

    // 3Bh. The directory becomes current on its drive. A host absolute
    // directory becomes current on the drive with the deepest root holding
    // it, and that drive is selected (error 3 when no drive holds it).
    Status set_directory(const std::string& dos_path);
    // 47h: drive 0 = current, 1 = A.
    Result<std::string> get_directory(uint8_t drive) const;

    // Resolves a DOS path (drive prefix, "\" or "/", "." and "..", or a host
    // absolute path beginning with "/") to a host path, matching each
    // existing component case-insensitively (an exact spelling first, else the
    // first match in byte order). ".." stops at the drive's root. The last
    // component need not exist; a missing directory before it is error 3.
    Result<std::string> resolve(const std::string& dos_path) const;

    // --- files ---
    Result<uint16_t> create(const std::string& dos_path, uint16_t attributes);      // 3Ch
    Result<uint16_t> create_new(const std::string& dos_path, uint16_t attributes);  // 5Bh
    Result<uint16_t> open(const std::string& dos_path, uint8_t mode);               // 3Dh
    Status close(uint16_t handle);
    Result<uint16_t> read(uint16_t handle, void* buffer, uint16_t count);
    Result<uint16_t> write(uint16_t handle, const void* data, uint16_t count);  // count 0 truncates, as DOS does
    // Method 0 takes the offset as unsigned, 1 and 2 as signed; a position
    // before the start or beyond 32 bits is refused with error 1.
    Result<uint32_t> seek(uint16_t handle, uint8_t method, int32_t offset);
    Status unlink(const std::string& dos_path);
    Status rename(const std::string& from, const std::string& to);
    Status commit(uint16_t handle);
    bool is_file_handle(uint16_t handle) const;
    // Whether the open file was opened with the no-inherit bit (80h).
    bool is_private(uint16_t handle) const;
    // Closes every open file (a program's end, or the layer's end).
    void close_all();
    int open_count() const;

    FileFaults faults;

    // The DOS error code for the errno of a failed host call.
    static uint16_t error_from_errno(int err);

private:
    struct OpenFile {
        int fd = -1;
        std::string host_path;
        uint8_t mode = 0;
    };
    // A resolved path: its drive letter (0 for a host absolute path), its
    // components below that drive's root as they exist on the host, and the
    // host path they make.
    struct ResolvedPath {
        char drive = 0;
        std::vector<std::string> parts;
        std::string host;
    };
    Result<ResolvedPath> resolve_path(const std::string& dos_path) const;
    Result<uint16_t> create_file(const std::string& dos_path, uint16_t attributes, int flags);
    bool handle_available() const { return int(files_.size()) < MAX_OPEN; }
    Result<uint16_t> add_file(int fd, const std::string& host_path, uint8_t mode);
    OpenFile* find(uint16_t handle);
    const OpenFile* find(uint16_t handle) const;

    std::map<char, std::string> drives_;          // letter -> host root
    std::map<char, std::string> current_dirs_;    // letter -> DOS dir without drive and leading "\"
    uint8_t current_drive_ = 2;                   // C:
    std::map<uint16_t, OpenFile> files_;
};

}  // namespace kemo
