#include "base/inherited_fds.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <optional>

namespace tovrel {
namespace {

TEST(InheritedDescriptors, SweptWholeUpToATableOf65536) {
    // The sweep's bound decides alone, which a test of the tool itself could reach only
    // by raising the hard limit above 65,536, a privilege most machines do not give.
    struct Case {
        rlim_t soft_limit;
        rlim_t end;
    };
    const Case cases[] = {
        {0, 0},      {1024, 1024},         {65'535, 65'535},   {65'536, 65'536},
        {65'537, 0}, {rlim_t{1} << 20, 0}, {RLIM_INFINITY, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(swept_descriptors_end(c.soft_limit), c.end) << c.soft_limit;
    }
}

TEST(InheritedDescriptors, TheHandedOverLockIsNamedByDigitsAlone) {
    // TOVREL_LOCK_FD names a descriptor kept open through the sweep, so only a plain
    // number counts: anything a shell would not write for one names none.
    struct Case {
        const char* text;
        std::optional<int> fd;
    };
    const Case cases[] = {
        {"9", 9},
        {"0", 0},
        {"2147483647", INT_MAX},
        {"2147483648", std::nullopt},
        {"", std::nullopt},
        {"+9", std::nullopt},
        {"-1", std::nullopt},
        {" 9", std::nullopt},
        {"9 ", std::nullopt},
        {"9x", std::nullopt},
        {"0x9", std::nullopt},
        {"9\n", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(descriptor_number(c.text), c.fd) << "'" << c.text << "'";
    }
}

}  // namespace
}  // namespace tovrel
