// The watch that wakes the lock keeper and the control channel when a name
// in their directory goes, instead of a look twice a second.
#include "platform/host/name_watch.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace kemo {
namespace {

namespace fs = std::filesystem;

bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
}

TEST(NameWatch, ANameRemovedOrMovedAwayIsSaidAndANewOneIsNot) {
    const fs::path dir = test::make_temp_dir("kemo-namewatch");
    ASSERT_FALSE(dir.empty());
    std::ofstream(dir / "a.lock") << "1\n";
    std::ofstream(dir / "b.sock") << "";
    {
        NameWatch watch(dir.string());
        ASSERT_GE(watch.fd(), 0);
        EXPECT_EQ(watch.period().count(), 30000);
        std::ofstream(dir / "c.new") << "x";  // made, not gone
        if (readable(watch.fd(), 0)) {
            EXPECT_FALSE(watch.take());
        }
        fs::remove(dir / "a.lock");
        ASSERT_TRUE(readable(watch.fd(), 10000));
        EXPECT_TRUE(watch.take());
        EXPECT_FALSE(watch.take());  // nothing more since
        fs::rename(dir / "b.sock", dir / "elsewhere");
        ASSERT_TRUE(readable(watch.fd(), 10000));
        EXPECT_TRUE(watch.take());
    }
    fs::remove_all(dir);
}

TEST(NameWatch, WithoutADirectoryItLooksTwiceASecond) {
    NameWatch watch("/nonexistent/kemo-namewatch");
    EXPECT_EQ(watch.fd(), -1);
    EXPECT_FALSE(watch.take());
    EXPECT_EQ(watch.period().count(), 500);
}

}  // namespace
}  // namespace kemo
