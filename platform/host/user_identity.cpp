/*
 * Looks up one entry of the system's user database, by number or by name, and copies it into a
 * UserIdentity. Both public functions pass a getpw call to look_up(), which lends it a buffer and
 * gives the entry to from_entry().
 */
#include "platform/host/user_identity.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace kemo {

namespace {

std::optional<UserIdentity> from_entry(const passwd* pw) {
    if (pw == nullptr) return std::nullopt;
    UserIdentity u;
    u.uid = pw->pw_uid;
    u.gid = pw->pw_gid;
    u.name = pw->pw_name ? pw->pw_name : "";
    u.home = pw->pw_dir ? pw->pw_dir : "";
    std::vector<char> buf(16384);
    group g{};
    group* found = nullptr;
    if (::getgrgid_r(u.gid, &g, buf.data(), buf.size(), &found) == 0 && found && found->gr_name) {
        u.group = found->gr_name;
    } else {
        u.group = std::to_string(u.gid);
    }
    return u;
}

template <typename Lookup>
std::optional<UserIdentity> look_up(Lookup lookup) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // No such user is a return of 0 with found left null, which from_entry() turns into nothing; a
    // failed lookup ends the same way here.
    if (lookup(&pw, buf.data(), buf.size(), &found) != 0) return std::nullopt;
    // The entry's strings lie in buf, so they are copied before it goes.
    return from_entry(found);
}

}  // namespace

std::optional<UserIdentity> current_user() {
    const uid_t uid = ::getuid();
    return look_up([uid](passwd* pw, char* b, size_t n, passwd** r) { return ::getpwuid_r(uid, pw, b, n, r); });
}

std::optional<UserIdentity> find_user(const std::string& name_or_id) {
    if (name_or_id.empty()) return std::nullopt;
    // At most nine digits count as a number, so the value fits 32 bits; longer ones are looked up
    // as names.
    if (name_or_id.find_first_not_of("0123456789") == std::string::npos && name_or_id.size() < 10) {
        const uid_t uid = uid_t(std::strtoul(name_or_id.c_str(), nullptr, 10));
        return look_up([uid](passwd* pw, char* b, size_t n, passwd** r) { return ::getpwuid_r(uid, pw, b, n, r); });
    }
    return look_up([&](passwd* pw, char* b, size_t n, passwd** r) {
        return ::getpwnam_r(name_or_id.c_str(), pw, b, n, r);
    });
}

}  // namespace kemo
