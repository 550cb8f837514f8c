#include "base/inherited_fds.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tovrel
