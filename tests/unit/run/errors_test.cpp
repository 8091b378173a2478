/*
 * Checks the limits on text that goes into a run plan and the identity derived for a run
 * consumption. Both validate_bounded_text and derive_consumption_id report bad input as a
 * RunControlError with the code INVALID_RUN_PLAN, and the messages name the field at fault. The
 * consumption cases also show the byte limit and the narrower run_id rule working together.
 */
#include "run/errors.hpp"

#include <gtest/gtest.h>

#include "core/identity.hpp"
#include "run/consumption.hpp"

namespace vostrel_core::run {
namespace {

TEST(RunControlErrors, BoundedText) {
    struct Case {
        std::string value;
        std::string message;  // empty: passes
    };
    // Each character takes three bytes in UTF-8, so 2000 of them make 6000 bytes. They would fit a
    // limit of 4096 characters, which shows that the limit counts bytes.
    std::string three_byte;
    for (int i = 0; i < 2000; ++i) three_byte += "\u4e2d";
    const std::vector<Case> cases = {
        {"", "output: must not be empty"},
        {std::string(4096, 'x'), ""},
        {std::string(4097, 'x'), "output: is 4097 bytes > limit 4096"},
        {three_byte, "output: is 6000 bytes > limit 4096"},
    };
    for (const auto& c : cases) {
        Status s = validate_bounded_text("output", c.value);
        EXPECT_EQ(s.ok(), c.message.empty());
        // A passing status carries no error to look into.
        if (s.ok()) continue;
        const auto* e = s.error().find<RunControlError>();
        EXPECT_EQ(e->code, "INVALID_RUN_PLAN");
        EXPECT_EQ(e->message, c.message);
        EXPECT_EQ(e->remediation, "provide a valid bounded output");
        EXPECT_EQ(s.error().render(), "INVALID_RUN_PLAN: " + c.message);
    }
}

TEST(RunConsumption, IdentityAndChecks) {
    RunConsumptionBinding binding{"pytorch", "training-001", "runs/training-001"};
    auto id = derive_consumption_id(binding);
    ASSERT_TRUE(id.ok());
    // The identity covers compact JSON with schema_version first and the fields in this order, so
    // reordering or renaming a member would change existing identities.
    EXPECT_EQ(
        *id, core::blake3_content_id(
                 core::kRunConsumption,
                 R"({"schema_version":1,"consumer":"pytorch","run_id":"training-001","run_dir":"runs/training-001"})"));
    // The run directory's text enters the identity as written.
    RunConsumptionBinding slash = binding;
    slash.run_dir += "/";
    EXPECT_NE(*derive_consumption_id(slash), *id);

    struct Case {
        RunConsumptionBinding binding;
        std::string message;  // empty: passes
    };
    // A run_id of 128 characters passes and 129 fails the character rule, while 5000 is reported
    // by the 4096-byte limit, so that limit is checked first. An accented letter is refused
    // although it is valid UTF-8.
    const std::vector<Case> cases = {
        {{"PyTorch", "r", "d"}, "consumer: must be python, pytorch, or huggingface"},
        {{"", "r", "d"}, "consumer: must not be empty"},
        {{"huggingface", std::string(128, 'a'), "d"}, ""},
        {{"python", "A-z.0_9:x", "d"}, ""},
        {{"python", std::string(129, 'a'), "d"}, "run_id: must contain 1..=128 characters from [A-Za-z0-9._:-]"},
        {{"python", std::string(5000, 'a'), "d"}, "run_id: is 5000 bytes > limit 4096"},
        {{"python", "a b", "d"}, "run_id: must contain 1..=128 characters from [A-Za-z0-9._:-]"},
        {{"python", "a/b", "d"}, "run_id: must contain 1..=128 characters from [A-Za-z0-9._:-]"},
        {{"python", "\u00e9", "d"}, "run_id: must contain 1..=128 characters from [A-Za-z0-9._:-]"},
        {{"python", "r", std::string(4097, 'd')}, "run_dir: is 4097 bytes > limit 4096"},
    };
    for (const auto& c : cases) {
        auto derived = derive_consumption_id(c.binding);
        // An empty message marks a binding that must be accepted.
        EXPECT_EQ(derived.ok(), c.message.empty()) << c.message;
        if (!derived.ok()) {
            EXPECT_EQ(derived.error().find<RunControlError>()->code, "INVALID_RUN_PLAN");
            EXPECT_EQ(derived.error().find<RunControlError>()->message, c.message);
        }
    }
}

}  // namespace
}  // namespace vostrel_core::run
