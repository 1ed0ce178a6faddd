// The host's configuration file: accepted lines, per-model lookup with the
// "*" fallback, and the errors that name file and line.
#include <gtest/gtest.h>

#include <sstream>

#include "host/HostConfig.h"

namespace {

TEST(HostConfig, ParsesSettingsAndDeviceConfiguration) {
    // Covers spaces around the equals sign and their absence, blank lines, and comments both on
    // their own line and after a value.
    std::istringstream in(
        "# comment\n"
        "vendor = 0x1234   # trailing comment\n"
        "kernelRelease=12.6.0\n"
        "daemonSocket = /tmp/t.sock\n"
        "bus = system\n"
        "lowLatency = true\n"
        "constantLatency=false\n"
        "\n"
        "model.0x0a01.micBoost = 200\n"
        "model.0x0a01.EQAfter = 1000, 60, 50, 4000,-30,25\n"
        "model.*.micBoost = 150\n"
        "model.*.speakerBoost = 010\n");
    const tavio::HostConfig c = tavio::ParseHostConfig(in, "t.conf");
    // Fatal on failure, because the next line dereferences the optional.
    ASSERT_TRUE(c.vendor.has_value());
    EXPECT_EQ(*c.vendor, 0x1234);
    EXPECT_EQ(c.kernelRelease, "12.6.0");
    EXPECT_EQ(c.daemonSocket, "/tmp/t.sock");
    EXPECT_TRUE(c.systemBus);
    EXPECT_TRUE(c.lowLatency);
    EXPECT_FALSE(c.constantLatency);

    // The model's own keys, then the fallback's keys it lacks; a leading zero is decimal.
    const std::vector<tavio::ConfigEntry> own = c.forModel(0x0a01);
    // The comparison includes the order, which is not the file's: EQAfter comes first although
    // micBoost was written before it. The model's micBoost of 200 wins over the fallback's 150,
    // while speakerBoost comes from the fallback, as 10 and not octal 8.
    const std::vector<tavio::ConfigEntry> expectedOwn = {
        {"EQAfter", {1000, 60, 50, 4000, -30, 25}}, {"micBoost", {200}}, {"speakerBoost", {10}}};
    EXPECT_EQ(own, expectedOwn);
    const std::vector<tavio::ConfigEntry> expectedOther = {{"micBoost", {150}}, {"speakerBoost", {10}}};
    // This model has no lines of its own, so it gets the fallback entries alone.
    EXPECT_EQ(c.forModel(0x0002), expectedOther);
}

TEST(HostConfig, RefusesMalformedLinesNamingFileAndLine) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"vendor 0x1234", "t.conf:1: expected key = value"},
        {"\nvendor = 0x10000", "t.conf:2: vendor must be a number from 0 to 0xffff"},
        {"colour = blue", "t.conf:1: unknown key 'colour'"},
        {"bus = remote", "t.conf:1: bus must be session or system"},
        {"lowLatency = 1", "t.conf:1: lowLatency must be true or false"},
        {"constantLatency = yes", "t.conf:1: constantLatency must be true or false"},
        {"model.0x1.gain = 3", "t.conf:1: unknown device key 'gain' (micBoost, speakerBoost, EQAfter)"},
        {"model.x.micBoost = 3", "t.conf:1: model 'x' is not a number from 0 to 0xffff"},
        {"model.1.micBoost = 2,3", "t.conf:1: 'micBoost' takes one number"},
        {"model.1.EQAfter = 1000,x,50", "t.conf:1: 'x' is not an integer"},
        {"model.1micBoost = 2", "t.conf:1: expected model.<id>.<key>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::istringstream in(c.text);
        // An accepted text is recorded and the loop goes on to the next case. The full message is
        // compared, so a change of wording in the parser has to be made here too.
        try {
            tavio::ParseHostConfig(in, "t.conf");
            ADD_FAILURE() << "accepted";
        } catch (const tavio::HostError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(HostConfig, MissingFileGivesDefaultsAndDefaultPathFollowsXdg) {
    // A file that does not exist is no error: the result is the same as for a file that sets
    // nothing.
    const tavio::HostConfig c = tavio::LoadHostConfig("/nonexistent/tavio/taviod.conf");
    EXPECT_FALSE(c.vendor.has_value());
    EXPECT_TRUE(c.models.empty());
    EXPECT_FALSE(c.lowLatency);
    EXPECT_FALSE(c.constantLatency);
    // The environment is read on each call, not remembered, so both answers can be checked in one
    // process. XDG_CONFIG_HOME has to be unset before the second check, or the path would not fall
    // back to .config under HOME.
    setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(tavio::DefaultHostConfigPath(), "/cfg/tavio/taviod.conf");
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(tavio::DefaultHostConfigPath(), "/home/u/.config/tavio/taviod.conf");
}

}  // namespace
