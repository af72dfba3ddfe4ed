// The home directory's claim: which copy of kemo runs there.
//
// The executive writes its files (the schedule, its working files, the
// screen-save file, the run log) into the home directory. A home directory
// that another user owns or can write is refused: that user could plant
// links or files under those names beforehand. Root's directories count as
// the user's own. And one home directory is run by one copy at a time,
// whatever its instance: the copy holds an exclusive lock (flock) on the
// directory itself, which nobody can delete while it runs, and the kernel
// lets it go when the copy ends, however it ends.
#pragma once

#include <string>

namespace kemo {

class HomeClaim {
public:
    HomeClaim() = default;
    ~HomeClaim();
    HomeClaim(const HomeClaim&) = delete;
    HomeClaim& operator=(const HomeClaim&) = delete;

    // Checks the directory and takes its lock. Empty when this copy holds
    // it now, otherwise the one line that says why not.
    std::string claim(const std::string& home);
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace kemo
