#include "platform/dos/file_layer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "platform/dos/path_lookup.h"

namespace kemo {

namespace {

constexpr uint8_t ACCESS_MASK = 0x07;
constexpr uint8_t NO_INHERIT = 0x80;
constexpr uint8_t ACCESS_READ = 0, ACCESS_WRITE = 1, ACCESS_READ_WRITE = 2;
constexpr uint16_t ATTR_READ_ONLY = 0x01, ATTR_VOLUME = 0x08, ATTR_DIRECTORY = 0x10;
constexpr uint8_t MIN_LASTDRIVE = 5;  // E:, the DOS default

// Every descriptor is close-on-exec, so no program the host starts inherits
// it; devices never become a controlling terminal.
constexpr int COMMON_FLAGS = O_CLOEXEC | O_NOCTTY;

char letter_of(uint8_t drive) { return char('A' + drive); }

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

std::string dos_directory(const std::vector<std::string>& parts) {
    std::string dir;
    for (const std::string& part : parts) {
        if (!dir.empty()) dir += '\\';
        dir += part;
    }
    return dir;
}

Status failure_from_errno() { return Status::failure(DosFileLayer::error_from_errno(errno)); }

// Only regular files are files here. A device, FIFO, socket or directory
// (also behind a symlink) is refused before it is opened: opening some has
// effects of their own, a FIFO can block, and none of them has a size that
// bounds a read.
bool exists_as_other_than_file(const std::string& host_path) {
    struct stat st;
    return ::stat(host_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

// The same test on what was opened: the name may have been replaced
// between the check and the open.
bool opened_a_file(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

uint16_t DosFileLayer::error_from_errno(int err) {
    switch (err) {
        case ENOENT:
            return DOS_FILE_NOT_FOUND;
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP:
            return DOS_PATH_NOT_FOUND;
        case EMFILE:
        case ENFILE:
            return DOS_TOO_MANY_OPEN_FILES;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS:
        case ETXTBSY:
        case ENOTEMPTY:
        // No room for a new entry: DOS says "access denied" when a directory
        // is full. A write on a full disk reports a short count instead.
        case ENOSPC:
        case EDQUOT:
            return DOS_ACCESS_DENIED;
        case EBADF:
            return DOS_INVALID_HANDLE;
        case EEXIST:
            return DOS_FILE_EXISTS;
        case EXDEV:
            return DOS_NOT_SAME_DEVICE;
        default:
            return DOS_GENERAL_FAILURE;
    }
}

DosFileLayer::DosFileLayer() = default;

DosFileLayer::~DosFileLayer() { close_all(); }

// --- drive table ---

void DosFileLayer::map_drive(char letter, const std::string& host_root) {
    if (!is_letter(letter)) return;
    letter = upper(letter);
    std::error_code ec;
    std::filesystem::path root = std::filesystem::absolute(host_root, ec);
    if (ec) root = host_root;
    std::string text = root.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const bool current_was_mapped = drive_mapped(current_drive_);
    drives_[letter] = text;
    current_dirs_[letter].clear();
    // The current drive is always a mapped one once any drive is mapped.
    if (!current_was_mapped) current_drive_ = uint8_t(letter - 'A');
}

bool DosFileLayer::drive_mapped(uint8_t drive) const { return drive < 26 && drives_.count(letter_of(drive)); }

uint8_t DosFileLayer::drive_count() const {
    uint8_t count = MIN_LASTDRIVE;
    if (!drives_.empty()) count = std::max<uint8_t>(count, uint8_t(drives_.rbegin()->first - 'A' + 1));
    return count;
}

void DosFileLayer::select_drive(uint8_t drive) {
    if (drive_mapped(drive)) current_drive_ = drive;
}

Status DosFileLayer::set_directory(const std::string& dos_path) {
    Result<ResolvedPath> r = resolve_path(dos_path);
    if (!r) return r.status;
    if (!is_host_directory(r.value.host)) return Status::failure(DOS_PATH_NOT_FOUND);
    char drive = r.value.drive;
    std::vector<std::string> parts = r.value.parts;
    if (drive == 0) {
        // A host directory becomes current on the drive whose root holds it
        // (the deepest such root), and that drive is selected, so that the
        // relative names that follow are found in it.
        size_t best_depth = 0;
        for (const auto& [letter, root] : drives_) {
            const std::vector<std::string> root_parts = split_host_path(root);
            const bool holds = root_parts.size() <= parts.size() &&
                               std::equal(root_parts.begin(), root_parts.end(), parts.begin());
            if (holds && (drive == 0 || root_parts.size() > best_depth)) {
                drive = letter;
                best_depth = root_parts.size();
            }
        }
        if (drive == 0) return Status::failure(DOS_PATH_NOT_FOUND);
        parts.erase(parts.begin(), parts.begin() + long(best_depth));
        current_drive_ = uint8_t(drive - 'A');
    }
    current_dirs_[drive] = dos_directory(parts);
    return Status::success();
}

Result<std::string> DosFileLayer::get_directory(uint8_t drive) const {
    uint8_t index = drive == 0 ? current_drive_ : uint8_t(drive - 1);
    if (!drive_mapped(index)) return Result<std::string>::failure(DOS_INVALID_DRIVE);
    return Result<std::string>::success(current_dirs_.at(letter_of(index)));
}

// --- paths ---

Result<std::string> DosFileLayer::resolve(const std::string& dos_path) const {
    Result<ResolvedPath> r = resolve_path(dos_path);
    if (!r) return Result<std::string>::failure(r.status.code);
    return Result<std::string>::success(r.value.host);
}

Result<DosFileLayer::ResolvedPath> DosFileLayer::resolve_path(const std::string& dos_path) const {
    using R = Result<ResolvedPath>;
    if (dos_path.empty() || dos_path.find('\0') != std::string::npos) return R::failure(DOS_PATH_NOT_FOUND);

    ResolvedPath out;
    std::string_view rest = dos_path;
    std::string root;
    if (rest.size() >= 2 && rest[1] == ':') {
        if (!is_letter(rest[0])) return R::failure(DOS_INVALID_DRIVE);
        out.drive = upper(rest[0]);
        rest.remove_prefix(2);
    } else if (rest[0] == '/') {
        root.assign(1, '/');  // a host absolute path: no drive
    } else {
        out.drive = letter_of(current_drive_);
    }
    if (out.drive != 0) {
        auto it = drives_.find(out.drive);
        if (it == drives_.end()) return R::failure(DOS_INVALID_DRIVE);
        root = it->second;
        const bool from_root = !rest.empty() && (rest[0] == '\\' || rest[0] == '/');
        if (!from_root) append_dos_components(out.parts, current_dirs_.at(out.drive));
    }
    append_dos_components(out.parts, rest);

    // Each component is looked up as it exists; the last one may be new.
    std::string dir = root;
    for (size_t i = 0; i < out.parts.size(); ++i) {
        std::optional<std::string> found = find_entry(dir, out.parts[i]);
        if (found) out.parts[i] = *found;
        dir = join_host_path(dir, {out.parts[i]});
        const bool last = i + 1 == out.parts.size();
        if (!last && (!found || !is_host_directory(dir))) return R::failure(DOS_PATH_NOT_FOUND);
    }
    out.host = dir;
    return R::success(std::move(out));
}

// --- files ---

Result<uint16_t> DosFileLayer::add_file(int fd, const std::string& host_path, uint8_t mode) {
    if (!handle_available()) {
        ::close(fd);
        return Result<uint16_t>::failure(DOS_TOO_MANY_OPEN_FILES);
    }
    if (!opened_a_file(fd)) {
        ::close(fd);
        return Result<uint16_t>::failure(DOS_ACCESS_DENIED);
    }
    uint16_t handle = FIRST_HANDLE;
    while (files_.count(handle)) ++handle;
    OpenFile file;
    file.fd = fd;
    file.host_path = host_path;
    file.mode = mode;
    files_[handle] = file;
    return Result<uint16_t>::success(handle);
}

DosFileLayer::OpenFile* DosFileLayer::find(uint16_t handle) {
    auto it = files_.find(handle);
    return it == files_.end() ? nullptr : &it->second;
}

const DosFileLayer::OpenFile* DosFileLayer::find(uint16_t handle) const {
    auto it = files_.find(handle);
    return it == files_.end() ? nullptr : &it->second;
}

Result<uint16_t> DosFileLayer::create_file(const std::string& dos_path, uint16_t attributes, int flags) {
    using R = Result<uint16_t>;
    if (attributes & (ATTR_VOLUME | ATTR_DIRECTORY)) return R::failure(DOS_ACCESS_DENIED);
    Result<std::string> path = resolve(dos_path);
    if (!path) return R::failure(path.status.code);
    if (!handle_available()) return R::failure(DOS_TOO_MANY_OPEN_FILES);
    if (faults.on_create) {
        if (uint16_t e = faults.on_create(path.value)) return R::failure(e);
    }
    if (exists_as_other_than_file(path.value)) return R::failure(DOS_ACCESS_DENIED);
    // A read-only file is created as such; the handle still writes, as in DOS.
    // Without blocking, so that a FIFO put in place meanwhile cannot hang
    // the request before it is refused.
    const mode_t perms = (attributes & ATTR_READ_ONLY) ? 0444 : 0666;
    // Never through a symbolic link: one planted under the name would make
    // the executive create or truncate whatever it points at. A create that
    // replaces replaces the link itself (what it points at stays as it
    // was); a link put back meanwhile makes the open fail.
    struct stat link{};
    if (flags == O_TRUNC && ::lstat(path.value.c_str(), &link) == 0 && S_ISLNK(link.st_mode) &&
        ::unlink(path.value.c_str()) != 0)
        return R::failure(DOS_ACCESS_DENIED);
    int fd = ::open(path.value.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | flags | COMMON_FLAGS, perms);
    if (fd < 0) return R::failure(errno == ELOOP ? uint16_t(DOS_ACCESS_DENIED) : error_from_errno(errno));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return add_file(fd, path.value, ACCESS_READ_WRITE);
}

Result<uint16_t> DosFileLayer::create(const std::string& dos_path, uint16_t attributes) {
    return create_file(dos_path, attributes, O_TRUNC);
}

Result<uint16_t> DosFileLayer::create_new(const std::string& dos_path, uint16_t attributes) {
    return create_file(dos_path, attributes, O_EXCL);
}

Result<uint16_t> DosFileLayer::open(const std::string& dos_path, uint8_t mode) {
    using R = Result<uint16_t>;
    int access_flags;
    switch (mode & ACCESS_MASK) {
        case ACCESS_READ: access_flags = O_RDONLY; break;
        case ACCESS_WRITE: access_flags = O_WRONLY; break;
        case ACCESS_READ_WRITE: access_flags = O_RDWR; break;
        default: return R::failure(DOS_INVALID_ACCESS);
    }
    Result<std::string> path = resolve(dos_path);
    if (!path) return R::failure(path.status.code);
    if (!handle_available()) return R::failure(DOS_TOO_MANY_OPEN_FILES);
    if (faults.on_open) {
        if (uint16_t e = faults.on_open(path.value, mode)) return R::failure(e);
    }
    if (exists_as_other_than_file(path.value)) return R::failure(DOS_ACCESS_DENIED);
    // Opened without blocking, so that a FIFO put in place meanwhile cannot
    // hang the request before it is refused; blocking is switched back on
    // for the transfers.
    // A file opened for writing is never reached through a symbolic link
    // (as at create); one opened for reading may be.
    const int follow = access_flags == O_RDONLY ? 0 : O_NOFOLLOW;
    int fd = ::open(path.value.c_str(), access_flags | O_NONBLOCK | follow | COMMON_FLAGS);
    if (fd < 0) return R::failure(errno == ELOOP && follow ? uint16_t(DOS_ACCESS_DENIED) : error_from_errno(errno));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return add_file(fd, path.value, mode);
}

Status DosFileLayer::close(uint16_t handle) {
    auto it = files_.find(handle);
    if (it == files_.end()) return Status::failure(DOS_INVALID_HANDLE);
    uint16_t injected = faults.on_close ? faults.on_close(handle) : uint16_t(DOS_OK);
    // The handle is gone whatever close reports, as after a failed close(2).
    const int rc = ::close(it->second.fd);
    const int err = errno;
    files_.erase(it);
    if (injected) return Status::failure(injected);
    if (rc != 0 && err != EINTR) return Status::failure(error_from_errno(err));
    return Status::success();
}

Result<uint16_t> DosFileLayer::read(uint16_t handle, void* buffer, uint16_t count) {
    using R = Result<uint16_t>;
    OpenFile* f = find(handle);
    if (!f) return R::failure(DOS_INVALID_HANDLE);
    if ((f->mode & ACCESS_MASK) == ACCESS_WRITE) return R::failure(DOS_ACCESS_DENIED);
    if (faults.on_read) {
        if (uint16_t e = faults.on_read(handle, count)) return R::failure(e);
    }
    auto* out = static_cast<char*>(buffer);
    uint16_t done = 0;
    while (done < count) {
        ssize_t n = ::read(f->fd, out + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (done > 0) break;
            return R::failure(error_from_errno(errno));
        }
        if (n == 0) break;
        done = uint16_t(done + n);
    }
    return R::success(done);
}

Result<uint16_t> DosFileLayer::write(uint16_t handle, const void* data, uint16_t count) {
    using R = Result<uint16_t>;
    OpenFile* f = find(handle);
    if (!f) return R::failure(DOS_INVALID_HANDLE);
    if ((f->mode & ACCESS_MASK) == ACCESS_READ) return R::failure(DOS_ACCESS_DENIED);
    if (count == 0) {
        // A write of nothing sets the file's end at the current position.
        off_t pos = ::lseek(f->fd, 0, SEEK_CUR);
        if (pos < 0 || ::ftruncate(f->fd, pos) != 0) return R::failure(error_from_errno(errno));
        return R::success(0);
    }
    uint16_t accepted = count;
    if (faults.on_write) accepted = std::min(count, faults.on_write(handle, count));
    const auto* in = static_cast<const char*>(data);
    uint16_t done = 0;
    while (done < accepted) {
        ssize_t n = ::write(f->fd, in + done, accepted - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A full disk, or any failure after part of the data went out,
            // shows as a short count, as DOS reports it.
            if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG || done > 0) break;
            return R::failure(error_from_errno(errno));
        }
        done = uint16_t(done + n);
    }
    return R::success(done);
}

Result<uint32_t> DosFileLayer::seek(uint16_t handle, uint8_t method, int32_t offset) {
    using R = Result<uint32_t>;
    OpenFile* f = find(handle);
    if (!f) return R::failure(DOS_INVALID_HANDLE);
    int64_t target;
    switch (method) {
        case 0:  // from the start: the 32-bit position is unsigned
            target = int64_t(uint32_t(offset));
            break;
        case 1: {
            off_t pos = ::lseek(f->fd, 0, SEEK_CUR);
            if (pos < 0) return R::failure(error_from_errno(errno));
            target = int64_t(pos) + offset;
            break;
        }
        case 2: {
            struct stat st;
            if (::fstat(f->fd, &st) != 0) return R::failure(error_from_errno(errno));
            target = int64_t(st.st_size) + offset;
            break;
        }
        default:
            return R::failure(DOS_INVALID_FUNCTION);
    }
    // A position before the start or beyond 32 bits is refused and the
    // position stays where it was.
    if (target < 0 || target > int64_t(UINT32_MAX)) return R::failure(DOS_INVALID_FUNCTION);
    if (::lseek(f->fd, off_t(target), SEEK_SET) < 0) return R::failure(error_from_errno(errno));
    return R::success(uint32_t(target));
}

Status DosFileLayer::unlink(const std::string& dos_path) {
    Result<std::string> path = resolve(dos_path);
    if (!path) return path.status;
    if (faults.on_unlink) {
        if (uint16_t e = faults.on_unlink(path.value)) return Status::failure(e);
    }
    struct stat st;
    if (::lstat(path.value.c_str(), &st) != 0) return failure_from_errno();
    // A directory, or a file without write permission (DOS's read-only
    // attribute), cannot be deleted.
    if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)))
        return Status::failure(DOS_ACCESS_DENIED);
    if (::unlink(path.value.c_str()) != 0) return failure_from_errno();
    return Status::success();
}

Status DosFileLayer::rename(const std::string& from, const std::string& to) {
    Result<ResolvedPath> source = resolve_path(from);
    if (!source) return source.status;
    Result<ResolvedPath> target = resolve_path(to);
    if (!target) return target.status;
    if (source.value.drive && target.value.drive && source.value.drive != target.value.drive)
        return Status::failure(DOS_NOT_SAME_DEVICE);
    const std::string& old_path = source.value.host;
    const std::string& new_path = target.value.host;
    if (faults.on_rename) {
        if (uint16_t e = faults.on_rename(old_path, new_path)) return Status::failure(e);
    }
    struct stat st;
    if (::lstat(old_path.c_str(), &st) != 0) return failure_from_errno();
    // DOS never replaces an existing file: the target's existence is
    // "access denied". The kernel refuses the replacement atomically.
    if (::renameat2(AT_FDCWD, old_path.c_str(), AT_FDCWD, new_path.c_str(), RENAME_NOREPLACE) == 0)
        return Status::success();
    if (errno == EEXIST) return Status::failure(DOS_ACCESS_DENIED);
    if (errno != EINVAL && errno != ENOSYS) return failure_from_errno();
    // A file system without the no-replace rename: check, then rename.
    if (::lstat(new_path.c_str(), &st) == 0) return Status::failure(DOS_ACCESS_DENIED);
    if (::rename(old_path.c_str(), new_path.c_str()) != 0) return failure_from_errno();
    return Status::success();
}

Status DosFileLayer::commit(uint16_t handle) {
    OpenFile* f = find(handle);
    if (!f) return Status::failure(DOS_INVALID_HANDLE);
    if (faults.on_commit) {
        if (uint16_t e = faults.on_commit(handle)) return Status::failure(e);
    }
    // A file system that cannot write back has nothing to write back.
    if (::fsync(f->fd) != 0 && errno != EINVAL && errno != EROFS) return failure_from_errno();
    return Status::success();
}

bool DosFileLayer::is_file_handle(uint16_t handle) const { return find(handle) != nullptr; }

bool DosFileLayer::is_private(uint16_t handle) const {
    const OpenFile* f = find(handle);
    return f && (f->mode & NO_INHERIT);
}

void DosFileLayer::close_all() {
    for (auto& [handle, file] : files_) ::close(file.fd);
    files_.clear();
}

int DosFileLayer::open_count() const { return int(files_.size()); }

}  // namespace kemo
