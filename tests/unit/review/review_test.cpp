#include "review/review.hpp"

#include <gtest/gtest.h>

#include <string>

#include "temp_dir.hpp"

namespace vostrel_core::review {
namespace {

// A refused second reference after an accepted first one: the sanitizer
// build's leak check sees the first one if it is left behind.
TEST(CreateReview, RefusedReferencesReleaseTheOnesBuiltBefore) {
    testing::TempDir tmp;
    const std::string long_path = "path:" + (tmp / std::string(200, 'b')).string();
    struct Case {
        std::string baseline, candidate, message;
    };
    const Case cases[] = {
        {long_path, "", "dataset reference must not be empty"},
        {long_path, "s3:bucket/x", "unsupported dataset reference; expected path:<directory> or inventory:<file>"},
        {"inventory:", long_path, "inventory dataset reference must include a path"},
    };
    for (const auto& c : cases) {
        auto r = create_review(c.baseline, c.candidate, tmp / "out/r.json", 1, 10);
        ASSERT_FALSE(r.ok()) << c.candidate;
        EXPECT_EQ(r.error().render(), c.message);
    }
}

}  // namespace
}  // namespace vostrel_core::review
