/*
 * Exercises the GPIO settings parser, the driver picked from environment variables, and the
 * file-backed fake driver. The drivers and the tests meet in a BoardImages object: fillInputs
 * writes its inputs and applyOutputs takes its outputs.
 */
#include "platform/BoardIo.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/TempDir.h"

namespace vb = vexo::platform::board;

TEST(BoardIo, GpioSettingsAreListsOfAtMostEightLines) {
    struct Case {
        const char* inputs;
        const char* outputs;
        bool ok;
        std::vector<unsigned> in;
    } cases[] = {
        {"0,1,2,3,4,5,6,7", "8,9,10,11,12,13,14,15", true, {0, 1, 2, 3, 4, 5, 6, 7}},
        {" 17, 18 ", "", true, {17, 18}},
        {"", "", true, {}},
        {"0,1,2,3,4,5,6,7,8", "", false, {}},
        {"0,,1", "", false, {}},
        {"-1", "", false, {}},
        {"a", "", false, {}},
        {"0", "x", false, {}},
    };
    // Spaces around a number are dropped and an empty string is a valid empty list, but an empty
    // item as in "0,,1", a ninth line, a sign or a letter rejects the whole setting with an error
    // text.
    for (const auto& c : cases) {
        std::string error;
        auto s = vb::parseGpioSettings("gpiochip0", c.inputs, c.outputs, "1", error);
        EXPECT_EQ(s.has_value(), c.ok) << c.inputs << " / " << c.outputs;
        if (s) {
            EXPECT_EQ(s->inputs, c.in);
            EXPECT_TRUE(s->activeLow);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST(BoardIo, WithoutAChipTheDriverSaysSoAndLeavesTheImagesAlone) {
    ::unsetenv("VEXO_BOARD_FAKE_INPUTS");
    ::unsetenv("VEXO_BOARD_GPIO_CHIP");
    auto driver = vb::boardDriverFromEnvironment();
    std::string reason;
    EXPECT_FALSE(driver->open(reason));
    EXPECT_FALSE(driver->configured());
    EXPECT_NE(reason.find("no GPIO chip configured"), std::string::npos);
    vb::BoardImages images;
    // This 1 is a sentinel: fillInputs must report success without a chip and still not zero the
    // image.
    images.inputs[3] = 1;
    EXPECT_TRUE(driver->fillInputs(images, reason));
    EXPECT_EQ(images.inputs[3].load(), 1);
}

TEST(BoardIo, FakeDriverReadsItsInputsFromAFile) {
    vexo::test::TempDir dir;
    std::string path = dir.path() + "/inputs";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // driver reads it.
    std::ofstream(path) << "10000001\n";
    vb::FakeBoardDriver driver(path);
    vb::BoardImages images;
    std::string reason;
    ASSERT_TRUE(driver.fillInputs(images, reason));
    EXPECT_EQ(images.inputs[0].load(), 1);
    EXPECT_EQ(images.inputs[1].load(), 0);
    EXPECT_EQ(images.inputs[7].load(), 1);
    std::ofstream(path) << "01000000 longer text so the stamp changes\n";
    ASSERT_TRUE(driver.fillInputs(images, reason));
    EXPECT_EQ(images.inputs[0].load(), 0);
    EXPECT_EQ(images.inputs[1].load(), 1);
    // appliedOutputs shows what the last applyOutputs took over.
    images.outputs[5] = 1;
    driver.applyOutputs(images, reason);
    EXPECT_EQ(driver.appliedOutputs()[5], 1);
}
