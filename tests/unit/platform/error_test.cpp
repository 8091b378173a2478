/*
 * Checks how an error carries context texts, typed markers and an OS error number at once. Text is
 * added link by link as a failure passes up through context() and TRY_CTX, and render() joins the
 * links from the outermost inwards, while find() and is() still reach the marker put in at the
 * bottom.
 */
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "snapshot/snapshot.hpp"
#include "platform/error.hpp"

using namespace vostrel_core;

namespace {

Result<int> fails_with_marker() {
    return core::raise(core::ConcurrentModificationError("dataset changed during scan"));
}

Result<int> wraps_twice() {
    int v = TRY(fails_with_marker().context("cannot scan dataset"));
    return v + 1;
}

Status outer() {
    // The failure of a Result<int> leaves here as a Status, with this text as the new outermost
    // link.
    TRY_CTX(wraps_twice(), "cannot create review");
    return {};
}

}  // namespace

TEST(Error, ChainRendersOutermostFirstAndKeepsMarker) {
    Status s = outer();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().render(), "cannot create review: cannot scan dataset: dataset changed during scan");
    const auto* m = s.error().find<core::ConcurrentModificationError>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->message, "dataset changed during scan");
    EXPECT_FALSE(s.error().is<core::WorkspaceBusyError>());
    EXPECT_FALSE(s.error().has_os_error());
}

TEST(Error, AClassifyingMarkerAddsNoText) {
    // The text `kind` is there to be looked for: it shows up in the renderings below just when the
    // marker had to get a link of its own.
    struct Kind final : Marker {
        explicit Kind(int value) : value(value) {}
        std::string text() const override { return "kind"; }
        int value;
    };
    Error e = Error::os(2).context("cannot open blob").classified(Kind(1));
    EXPECT_EQ(e.render(), "cannot open blob: No such file or directory (os error 2)");
    EXPECT_EQ(e.os_errno(), 2);
    ASSERT_NE(e.find<Kind>(), nullptr);
    EXPECT_EQ(e.find<Kind>()->value, 1);
    // A link that holds a marker keeps it: the new one takes a free link, or
    // when there is none, a link of its own.
    Error marked = core::raise(core::ConcurrentModificationError("dataset changed")).context("cannot scan");
    marked = std::move(marked).classified(Kind(2));
    EXPECT_EQ(marked.render(), "cannot scan: dataset changed");
    EXPECT_EQ(marked.find<Kind>()->value, 2);
    EXPECT_NE(marked.find<core::ConcurrentModificationError>(), nullptr);
    // The single link already holds a marker, so Kind(3) becomes a new outer link and its text is
    // rendered first.
    Error full = core::raise(core::ConcurrentModificationError("dataset changed")).classified(Kind(3));
    EXPECT_EQ(full.render(), "kind: dataset changed");
    EXPECT_NE(full.find<core::ConcurrentModificationError>(), nullptr);
}

TEST(Error, OsErrorRendersDescriptionAndNumber) {
    Error e = Error::os(2).context("cannot open workspace revision");
    EXPECT_EQ(e.render(), "cannot open workspace revision: No such file or directory (os error 2)");
    EXPECT_TRUE(e.has_os_error());
    EXPECT_EQ(e.os_errno(), 2);
}

TEST(Error, WithRemediationKeepsOnlyTheLast) {
    // The second call replaces summary, command and args together; `x` from the first does not
    // survive. The checks on `e` come before it is moved into raise().
    auto e = core::InvalidArgumentError("bad value")
                 .with_remediation("First.", "a", {"x"})
                 .with_remediation("Second.", "b", {});
    ASSERT_TRUE(e.remediation.has_value());
    EXPECT_EQ(e.remediation->summary, "Second.");
    EXPECT_EQ(e.remediation->command, "b");
    EXPECT_TRUE(e.remediation->args.empty());
    EXPECT_EQ(e.message, "bad value");
    Error err = core::raise(std::move(e)).context("outer");
    EXPECT_EQ(err.render(), "outer: bad value");
}

TEST(Error, UnitMarkerTexts) {
    EXPECT_EQ(core::raise(core::WorkspaceBusyError{}).render(), "workspace is busy with another dataset transaction");
    EXPECT_EQ(core::raise(core::UndoNotFoundError{}).render(), "patch undo transaction was not found");
}
