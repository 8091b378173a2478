/*
 * Checks how a training source binding is built, written as JSON, read back and validated. One
 * test goes through create(), which derives the assurance from whether a quality policy is given,
 * and compares the encoded text. The other fills the fields directly, spoils them one at a time or
 * in pairs, and expects validate() to return one exact message. Because the messages are compared
 * whole, these tests also fix the order of the checks.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/json/record.hpp"
#include "sample_ids.hpp"
#include "training/source_binding.hpp"

namespace vostrel_core::training {
namespace {

using testing::sample_id;

// Fills the fields by position without calling create(), so a test can then break one and hand the
// result to validate(). The assurance is matched to the presence of a policy, which keeps an
// unrelated mismatch from hiding the fault under test.
TrainingSourceBinding valid(std::optional<std::string> policy = std::nullopt,
                            std::optional<std::string> report = std::nullopt) {
    return TrainingSourceBinding{sample_id("ds", 'a'),
                                 sample_id("rev", 'a'),
                                 sample_id("recordstate", 'a'),
                                 sample_id("records", 'a'),
                                 "id",
                                 policy ? std::string(kAssuranceQualityPolicy) : std::string(kAssuranceStructural),
                                 std::move(policy),
                                 std::move(report)};
}

TEST(TrainingSourceBinding, AssuranceFollowsThePolicyAndAbsentMembersAreOmitted) {
    auto plain =
        TrainingSourceBinding::create(sample_id("ds", 'a'), sample_id("rev", 'a'), sample_id("recordstate", 'a'),
                                      sample_id("records", 'a'), "i\"d", std::nullopt, std::nullopt);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain->assurance, "structural");
    // The whole text is compared, which pins the member order, the escaping of the quote in i"d,
    // and the absence of both optional ids.
    EXPECT_EQ(json::encode_compact(*plain),
              "{\"dataset_id\":\"" + sample_id("ds", 'a') + "\",\"revision_id\":\"" + sample_id("rev", 'a') +
                  "\",\"state_id\":\"" + sample_id("recordstate", 'a') + "\",\"dataset_content_id\":\"" +
                  sample_id("records", 'a') + "\",\"id_field\":\"i\\\"d\",\"assurance\":\"structural\"}");
    auto pinned = TrainingSourceBinding::create(sample_id("ds", 'a'), sample_id("rev", 'a'),
                                                sample_id("recordstate", 'a'), sample_id("records", 'a'), "id",
                                                sample_id("policy", 'a'), sample_id("review", 'a'));
    ASSERT_TRUE(pinned.ok());
    EXPECT_EQ(pinned->assurance, "quality_policy");
    EXPECT_NE(json::encode_compact(*pinned).find("\"quality_policy_id\""), std::string::npos);

    // null and a missing optional member read the same and write the same.
    std::string text = json::encode_compact(*plain);
    // size() - 1 is the index of the closing brace, so the null member lands inside the object,
    // just after the assurance.
    text.insert(text.size() - 1, ",\"quality_policy_id\":null");
    auto read = json::decode<TrainingSourceBinding>(text);
    ASSERT_TRUE(read.ok());
    // Encoding again drops the null, so a binding has one written form whichever way the absence
    // was spelled.
    EXPECT_EQ(json::encode_compact(*read), json::encode_compact(*plain));
}

TEST(TrainingSourceBinding, ValidationReportsTheFirstFailure) {
    struct Case {
        TrainingSourceBinding binding;
        std::string message;
    };
    // Both ids are wrong, yet only the dataset_id message is expected, since that field is checked
    // before revision_id.
    auto both_bad = valid();
    both_bad.dataset_id = "dx_" + std::string(64, 'a');
    both_bad.revision_id = "bad";
    auto upper = valid();
    upper.revision_id = sample_id("rev", 'A');
    auto short_digest = valid();
    short_digest.state_id = "recordstate_" + std::string(63, 'a');
    // Without the underscore the digest still has 64 characters, but the fault is reported as a
    // bad prefix.
    auto no_underscore = valid();
    no_underscore.dataset_content_id = "records" + std::string(64, 'a');
    auto long_field = valid();
    long_field.id_field = std::string(1025, 'f');
    auto empty_field = valid();
    empty_field.id_field.clear();
    // The assurance must agree with the policy in both directions: quality_policy without a policy
    // id fails, and so does structural with one. The spelling has to match exactly too, so a
    // hyphen in place of the underscore is refused.
    auto claims_policy = valid();
    claims_policy.assurance = "quality_policy";
    auto hides_policy = valid(sample_id("policy", 'a'));
    hides_policy.assurance = "structural";
    auto other_spelling = valid(sample_id("policy", 'a'));
    other_spelling.assurance = "quality-policy";
    // G is not a hexadecimal digit. The report id beside it is well formed, so the message must
    // name the policy id.
    auto bad_report = valid(sample_id("policy", 'G'), sample_id("review", 'a'));
    // A report id is checked even when no policy is present. Its prefix, review, is accepted here,
    // and the failure comes from the digest part, x.
    auto report_after = valid(std::nullopt, "review_x");
    const Case cases[] = {
        {both_bad, "training source dataset_id has an invalid prefix"},
        {upper, "training source revision_id must contain a 64-character lowercase hexadecimal digest"},
        {short_digest, "training source state_id must contain a 64-character lowercase hexadecimal digest"},
        {no_underscore, "training source dataset_content_id has an invalid prefix"},
        {long_field, "training source id_field is invalid"},
        {empty_field, "training source id_field is invalid"},
        {claims_policy, "training source assurance does not match its quality policy"},
        {hides_policy, "training source assurance does not match its quality policy"},
        {other_spelling, "training source assurance does not match its quality policy"},
        {bad_report, "training source quality_policy_id must contain a 64-character lowercase hexadecimal digest"},
        {report_after, "training source accepted_report_id must contain a 64-character lowercase hexadecimal digest"},
    };
    for (const Case& c : cases) {
        Status st = c.binding.validate();
        ASSERT_FALSE(st.ok()) << c.message;
        EXPECT_EQ(st.error().render(), c.message);
    }
    // 1024 characters is the inclusive limit for id_field; the 1025 used above is the first length
    // refused.
    auto longest = valid();
    longest.id_field = std::string(1024, 'f');
    EXPECT_TRUE(longest.validate().ok());
}

}  // namespace
}  // namespace vostrel_core::training
