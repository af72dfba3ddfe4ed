// Who a program runs as on this machine: the user and group names and ids
// and the home directory, from the user database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kemo {

struct UserIdentity {
    uint32_t uid = 0, gid = 0;
    std::string name;   // the user's name
    std::string group;  // the name of the user's primary group (its number when it has none)
    std::string home;   // the user's home directory
};

// The user this process runs as (its real uid); nothing when the user
// database does not know it.
std::optional<UserIdentity> current_user();

// A user by name or by number; nothing when there is no such user.
std::optional<UserIdentity> find_user(const std::string& name_or_id);

}  // namespace kemo
