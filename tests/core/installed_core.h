// The installed executive of tests/supervisor/installed_executive.h as a
// whole: every layer reset with reset_executive, which also connects the
// real calls up the layers (the tick body, the break prompt, the terminate
// step). WithWholeExecutive puts the same under any fixture derived from
// it, for the tests of a lower layer's fixture that need the layers above.
#pragma once

#include "core/executive.h"
#include "tests/supervisor/installed_executive.h"

namespace kemo::test {

template <class Fixture>
class WithWholeExecutive : public Fixture {
protected:
    using Fixture::Fixture;

    void reset_layers() override { reset_executive(); }
};

using InstalledCore = WithWholeExecutive<InstalledExecutive>;

}  // namespace kemo::test
