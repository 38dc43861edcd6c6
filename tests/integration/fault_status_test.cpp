// Bytes that are not UTF-8 in the strings the status document reports (the
// parent's file name and version from its identity packet, the version of the
// product document) must not make the saved "core.xml" unreadable: the thresholds
// it holds have to be in force again at the next start.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "core_fixture.h"
#include "soak_helpers.h"

namespace {

struct StrangeBytes {
    const char* name;
    std::string identity; // the identity packet's body
    std::string product;  // "product.xml", or empty for none
};

// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const StrangeBytes& bytes, std::ostream* out) {
    *out << bytes.name;
}

const std::string kPlainIdentity = std::string("halvod\0"
                                               "5.6.7.8\0"
                                               "Background:false",
                                               30);

class FaultStatusBytes : public ::testing::TestWithParam<StrangeBytes> {};

TEST_P(FaultStatusBytes, SavedThresholdsAreInForceAgainAtTheNextStart) {
    CoreInstall install;
    install.AddPlugin("soak_quiet_source");
    if (!GetParam().product.empty()) install.WriteWorkFile("product.xml", GetParam().product);
    {
        CoreProcess core(install, {.identityBody = GetParam().identity});
        ASSERT_TRUE(soak::Configure(core, 40));
        ASSERT_TRUE(soak::WaitForSourceStatus(core, 40, 30000)) << "the update never applied";
        ASSERT_TRUE(core.SendPacket(0, IPC_STOP, ""));
        ASSERT_EQ(core.Wait(15000), 0) << core.Errors();
    }
    ASSERT_NE(install.ReadWorkFile("core.xml").find("LogLevel=\"40\""), std::string::npos);

    // The next start reads "core.xml": its first status document shows the level.
    CoreProcess again(install, {.identityBody = kPlainIdentity});
    EXPECT_TRUE(soak::WaitForSourceStatus(again, 40, 15000))
        << "the saved threshold was lost; core.xml:\n"
        << install.ReadWorkFile("core.xml");
    ASSERT_TRUE(again.SendPacket(0, IPC_STOP, ""));
    EXPECT_EQ(again.Wait(15000), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Strings, FaultStatusBytes,
    ::testing::Values(StrangeBytes{"PlainUtf8",
                                   std::string("halvod\0"
                                               "5.6.7.8\xc3\xa9\0"
                                               "x",
                                               18),
                                   ""},
                      // A lead byte of a four-byte sequence right before the closing quote.
                      StrangeBytes{"ParentVersion",
                                   std::string("halvod\0"
                                               "5.6\xf2\0"
                                               "x",
                                               13),
                                   ""},
                      // A three-byte sequence cut after its second byte.
                      StrangeBytes{"ParentFilename",
                                   std::string("halvod\xe2\x82\0"
                                               "5.6\0"
                                               "x",
                                               14),
                                   ""},
                      StrangeBytes{"ProductVersion", kPlainIdentity,
                                   "<Root><Product Version=\"2.0\xf2\" Family=\"F\"/></Root>"}),
    [](const auto& param) { return std::string(param.param.name); });

} // namespace
