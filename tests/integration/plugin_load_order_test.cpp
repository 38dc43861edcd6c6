// The order in which the real core loads and opens real plug-in libraries.
#include <gtest/gtest.h>

#include <ostream>

#include "plugin_probe.h"

namespace {

using namespace plugin_probe;

struct OrderCase {
    const char* name;
    std::vector<Installed> libraries;
    std::vector<std::string> loadOrder; // probe names
    std::vector<std::string> openOrder;
    friend std::ostream& operator<<(std::ostream& out, const OrderCase& c) { return out << c.name; }
};

class PluginHostLoadOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(PluginHostLoadOrder, LoadsAndOpensInTheAgreedOrder) {
    const OrderCase& c = GetParam();
    CoreInstall install;
    InstallAll(install, c.libraries);
    CoreProcess core(install, Terminal());
    ASSERT_TRUE(Started(core));
    EXPECT_EQ(Stop(core), 0) << core.Output() << core.Errors();
    EXPECT_EQ(OrderOf(install, "Load"), c.loadOrder);
    EXPECT_EQ(OrderOf(install, "Open"), c.openOrder);
    // Every listed plug-in is closed and unloaded.
    EXPECT_EQ(OrderOf(install, "Unload").size(), c.openOrder.size());
}

const std::string P = "plugins";
const std::string Q = "protected-plugins";

INSTANTIATE_TEST_SUITE_P(
    Cases, PluginHostLoadOrder,
    ::testing::Values(
        OrderCase{"PluginsBeforeProtected",
                  {{"probe_plain1", P, "zeta.so"}, {"probe_plain2", Q, "alpha.so"}},
                  {"zeta", "alpha"},
                  {"zeta", "alpha"}},
        OrderCase{"MarkerFirstFromProtected",
                  {{"probe_plain1", P, "alpha.so"}, {"probe_plain2", Q, "wobnixbase.so"}},
                  {"wobnixbase", "alpha"},
                  {"wobnixbase", "alpha"}},
        OrderCase{"CapitalsFirst",
                  {{"probe_plain1", P, "alpha.so"}, {"probe_plain2", P, "Zeta.so"}},
                  {"Zeta", "alpha"},
                  {"Zeta", "alpha"}},
        OrderCase{"Mixed",
                  {{"probe_plain1", P, "zeta.so"},
                   {"probe_plain2", P, "Zeta.so"},
                   {"probe_plain3", P, "beta.so"},
                   {"probe_plain4", Q, "alpha.so"},
                   {"probe_plain5", Q, "wobnixbase.so"},
                   {"probe_plain6", P, "xwobnix.so"}},
                  {"xwobnix", "wobnixbase", "Zeta", "beta", "zeta", "alpha"},
                  {"xwobnix", "wobnixbase", "Zeta", "beta", "zeta", "alpha"}},
        OrderCase{
            "FirstIdentityLoadedLastOpensFirst",
            {{"probe_plain1", P, "a.so"}, {"probe_plain2", P, "b.so"}, {"probe_first", Q, "z.so"}},
            {"a", "b", "z"},
            {"z", "a", "b"}},
        OrderCase{
            "FirstIdentityLoadedFirstStaysFirst",
            {{"probe_first", P, "a.so"}, {"probe_plain1", P, "b.so"}, {"probe_plain2", Q, "c.so"}},
            {"a", "b", "c"},
            {"a", "b", "c"}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(PluginHostLoadOrder, RunsWithoutAnyPlugin) {
    CoreInstall install;
    CoreProcess core(install, Terminal());
    ASSERT_TRUE(Started(core));
    EXPECT_EQ(Stop(core), 0) << core.Output() << core.Errors();
    EXPECT_TRUE(AllCalls(install).empty());
}

} // namespace
