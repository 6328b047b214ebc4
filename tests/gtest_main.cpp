// SPDX-License-Identifier: LGPL-2.1-or-later
// GoogleTest's main, except that a program that skipped cases and failed none
// exits with 77, so that ctest reports it as skipped instead of passed.
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (RUN_ALL_TESTS() != 0)
        return 1;
    return testing::UnitTest::GetInstance()->skipped_test_count() > 0 ? 77 : 0;
}
