// SPDX-License-Identifier: LGPL-2.1-or-later
// The NVMM buffer library opened at run time: which candidate wins, what is
// said when none can be used, and that calls go through to the library.
#include "nvmm_library.h"

#include <gtest/gtest.h>
#include <nvbuf_utils.h>

#include <string>
#include <vector>

namespace
{

using nvmm::backend;
using candidate = nvmm::search_plan::candidate;

// This program links the libnvbuf_utils stand-in, so its SONAME opens. A
// library that opens but lacks the backend's entry points is played by the
// same stand-in offered as libnvbufsurface, as JetPack 4's libnvbufsurface
// lacks NvBufSurfaceAllocate.
const std::string present = "libnvbuf_utils.so.1";
const std::string absent = "libkavo-no-such-buffer-library.so.1";

struct plan_case {
    const char* name;
    std::vector<candidate> candidates;
    backend expected;
    std::string expected_file;
    // Every one of these is in the failure text, in this order.
    std::vector<std::string> reasons;
};

class NvmmLibraryPlan : public ::testing::TestWithParam<plan_case>
{
};

TEST_P(NvmmLibraryPlan, OpensTheFirstUsableCandidateOrSaysWhyNone)
{
    const auto& c = GetParam();
    const nvmm::library lib(nvmm::search_plan{c.candidates});

    EXPECT_EQ(lib.kind(), c.expected);
    EXPECT_EQ(lib.available(), c.expected != backend::none);
    EXPECT_EQ(lib.file(), c.expected_file);
    EXPECT_EQ(lib.nvbuf_utils() != nullptr, c.expected == backend::nvbuf_utils);
    EXPECT_EQ(lib.nvbufsurface() != nullptr, c.expected == backend::nvbufsurface);
    if (c.expected != backend::none) {
        EXPECT_EQ(lib.failure(), "");
        return;
    }
    size_t at = 0;
    for (const auto& reason : c.reasons) {
        const auto found = lib.failure().find(reason, at);
        ASSERT_NE(found, std::string::npos) << "\"" << reason << "\" in " << lib.failure();
        at = found + reason.size();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Plans, NvmmLibraryPlan,
    ::testing::Values(
        plan_case{
            "Present", {{backend::nvbuf_utils, {present}}}, backend::nvbuf_utils, present, {}},
        plan_case{"LaterFileOfTheSameLibrary",
                  {{backend::nvbuf_utils, {absent, present}}},
                  backend::nvbuf_utils,
                  present,
                  {}},
        plan_case{"FallsBackToTheOtherLibrary",
                  {{backend::nvbufsurface, {absent}}, {backend::nvbuf_utils, {present}}},
                  backend::nvbuf_utils,
                  present,
                  {}},
        plan_case{"LibraryWithoutTheEntryPointsIsNotUsed",
                  {{backend::nvbufsurface, {present}}, {backend::nvbuf_utils, {present}}},
                  backend::nvbuf_utils,
                  present,
                  {}},
        plan_case{"NoneOpens",
                  {{backend::nvbuf_utils, {absent, absent + ".0"}},
                   {backend::nvbufsurface, {absent + ".1"}}},
                  backend::none,
                  "",
                  // The first file's error names the library; then the other.
                  {absent + ": cannot open shared object file", "; ", absent + ".1: "}},
        plan_case{"OpensButLacksAnEntryPoint",
                  {{backend::nvbufsurface, {present}}},
                  backend::none,
                  "",
                  {"undefined symbol: NvBufSurfaceAllocate"}},
        plan_case{"AbsentPathsAreNotTried",
                  {{backend::nvbuf_utils, {"/nonexistent/" + present}}},
                  backend::none,
                  "",
                  {"no file to try"}},
        plan_case{"BuiltWithoutNvmm", {}, backend::none, "", {"built without NVMM support"}}),
    [](const ::testing::TestParamInfo<plan_case>& info) { return std::string(info.param.name); });

TEST(NvmmLibrary, CallsReachTheLibraryItOpened)
{
    const nvmm::library lib(nvmm::search_plan{{{backend::nvbuf_utils, {present}}}});
    const auto* api = lib.nvbuf_utils();
    ASSERT_NE(api, nullptr);

    NvBufferCreateParams create{};
    create.width = 64;
    create.height = 8;
    create.colorFormat = NvBufferColorFormat_GRAY8;
    int fd = -1;
    ASSERT_EQ(api->create_ex.as<decltype(NvBufferCreateEx)>()(&fd, &create), 0);
    // The same buffer as the linked library sees: one instance of the library.
    NvBufferParams params{};
    EXPECT_EQ(NvBufferGetParams(fd, &params), 0);
    EXPECT_GE(params.pitch[0], 64u);
    EXPECT_EQ(api->destroy.as<decltype(NvBufferDestroy)>()(fd), 0);
    EXPECT_EQ(api->get_params.as<decltype(NvBufferGetParams)>()(fd, &params), -1);
}

} // namespace
