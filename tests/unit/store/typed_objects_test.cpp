/*
 * Exercises publishing, loading and listing of store objects by kind, first with raw bytes and a
 * small test record, then with change declarations and changesets. Tests open a store on a fresh
 * TempDir, put objects in through publish calls or by writing files directly, and compare the
 * error with an exact text. A typed load parses the stored bytes and then checks that the identity
 * inside the record is the id that was asked for. Listing runs such a load for the ids of a kind
 * and yields an error instead of a list when a record fails.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "result_text.hpp"
#include "sample_ids.hpp"
#include "store/workspace_store.hpp"
#include "store_fixtures.hpp"
#include "temp_dir.hpp"

namespace vostrel_core::store {

using testing::error_of;
using testing::open_store;
using testing::read_file;
using testing::sample_id;
using testing::TempDir;
using testing::write_file;

namespace {

// A record that names itself in its first line.
struct Named {
    // Text before the first newline; load_named has it compared with the requested id.
    std::string identity;
    // All that follows the first newline, so it may be empty or hold more newlines.
    std::string body;
};

// Splits at the first newline: "id\nbody a" gives identity "id" and body "body a". Both halves are
// copied because text is only a view. Text without a newline is an error, which gives the tests a
// parse failure on demand.
Result<Named> parse_named(std::string_view text) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) return make_error("no identity line");
    return Named{std::string(text.substr(0, nl)), std::string(text.substr(nl + 1))};
}

// Hands load_object a parser, a way to read the identity out of the parsed record, and the text
// for a mismatch. The lambda's return type is spelled out because it would otherwise return a
// std::string copy, and a view of that temporary would dangle.
Result<Named> load_named(const WorkspaceStore& store, std::string_view identity) {
    return store.load_object<Named>(
        kChangesets, identity, parse_named, [](const Named& n) -> std::string_view { return n.identity; },
        "named identity does not match its filename");
}

}  // namespace

TEST(TypedObjects, PublishIsImmutableAndIdempotent) {
    TempDir dir;
    WorkspaceStore store = open_store(dir);
    const std::string a = sample_id("chg", 'a');
    ASSERT_TRUE(store.publish_object(kChangeDeclarations, a, "first").ok());
    const auto path = dir / "objects" / "change-declarations" / (a + ".json");
    EXPECT_EQ(read_file(path), "first");
    EXPECT_TRUE(store.publish_object(kChangeDeclarations, a, "first").ok());
    // Different bytes under a used id are refused, and the read below shows that the first content
    // stays in place.
    EXPECT_EQ(error_of(store.publish_object(kChangeDeclarations, a, "second")),
              "existing change declaration has different content");
    EXPECT_EQ(read_file(path), "first");
    // The digest part is well formed; the id fails because this kind expects the prefix "chg".
    EXPECT_EQ(error_of(store.publish_object(kChangeDeclarations, sample_id("changeset", 'a'), "x")),
              "workspace object id has an invalid prefix");
}

TEST(TypedObjects, LoadIsBoundedByTheKindAndRefusesLinks) {
    TempDir dir;
    WorkspaceStore store = open_store(dir);
    const std::string at_bound = sample_id("chg", '1');
    const std::string past_bound = sample_id("chg", '2');
    ASSERT_TRUE(store.publish_object(kChangeDeclarations, at_bound, std::string(128 * 1024, 'x')).ok());
    // Publishing accepts 131073 bytes, one past the bound; for this kind the size is refused at
    // load time, unlike the patch receipts further down.
    ASSERT_TRUE(store.publish_object(kChangeDeclarations, past_bound, std::string(128 * 1024 + 1, 'x')).ok());
    auto loaded = store.load_object_text(kChangeDeclarations, at_bound);
    ASSERT_TRUE(loaded.ok()) << error_of(loaded);
    EXPECT_EQ(loaded->size(), 128u * 1024);
    EXPECT_EQ(error_of(store.load_object_text(kChangeDeclarations, past_bound)),
              "change declaration exceeds 131072 bytes");

    const std::string missing = sample_id("chg", '3');
    // rfind with position 0 is a starts-with test, so the operating system's part of the message
    // is left open.
    EXPECT_EQ(error_of(store.load_object_bytes(kChangeDeclarations, missing))
                  .rfind("cannot inspect change declaration path: ", 0),
              0u);

    const std::string linked = sample_id("chg", '4');
    const auto kind_dir = dir / "objects" / "change-declarations";
    // The relative target resolves inside the kind's directory to an object that loads under its
    // own name, so the refusal is owed to the link and not to the content.
    ASSERT_EQ(symlink((at_bound + ".json").c_str(), (kind_dir / (linked + ".json")).c_str()), 0);
    EXPECT_EQ(error_of(store.load_object_bytes(kChangeDeclarations, linked)),
              "change declaration must be a direct regular file");

    const std::string binary = sample_id("chg", '5');
    // The bytes 0xff and 0xfe cannot occur in UTF-8. The byte loader takes them as they are, while
    // the text loader adds the encoding check.
    ASSERT_TRUE(store.publish_object(kChangeDeclarations, binary, "\xff\xfe").ok());
    EXPECT_TRUE(store.load_object_bytes(kChangeDeclarations, binary).ok());
    EXPECT_EQ(error_of(store.load_object_text(kChangeDeclarations, binary)), "change declaration is not valid UTF-8");

    // No such object was published, yet the error speaks of the bound and not of a missing path:
    // the kind is checked before the file.
    EXPECT_EQ(error_of(store.load_object_bytes(kPatchApplies, sample_id("apply", '1'))),
              "patch apply receipt objects have no load bound");
}

TEST(TypedObjects, LoadRequiresTheRecordToNameItsFile) {
    TempDir dir;
    WorkspaceStore store = open_store(dir);
    const std::string a = sample_id("changeset", 'a');
    const std::string b = sample_id("changeset", 'b');
    ASSERT_TRUE(store.publish_object(kChangesets, a, a + "\nbody a").ok());
    auto loaded = load_named(store, a);
    ASSERT_TRUE(loaded.ok()) << error_of(loaded);
    EXPECT_EQ(loaded->body, "body a");

    // The same bytes under another name.
    ASSERT_TRUE(store.publish_object(kChangesets, b, a + "\nbody a").ok());
    EXPECT_EQ(error_of(load_named(store, b)), "named identity does not match its filename");
    // A parse failure passes unchanged.
    const std::string c = sample_id("changeset", 'c');
    // With no newline parse_named fails, so there is no identity to compare and its own message
    // comes through.
    ASSERT_TRUE(store.publish_object(kChangesets, c, "no line").ok());
    EXPECT_EQ(error_of(load_named(store, c)), "no identity line");
}

TEST(TypedObjects, ListingLoadsInIdentityOrderAndFailsAsAWhole) {
    TempDir dir;
    WorkspaceStore store = open_store(dir);
    auto load = [&](std::string_view identity) { return load_named(store, identity); };

    // Nothing of this kind has been published yet, and that counts as an empty list, not as an
    // error.
    auto empty = store.list_objects(kChangesets, load);
    ASSERT_TRUE(empty.ok()) << error_of(empty);
    EXPECT_TRUE(empty->empty());

    const std::string a = sample_id("changeset", 'a');
    const std::string b = sample_id("changeset", 'b');
    // Publishing b before a shows that the order of the result follows the ids and not the order
    // of writing.
    ASSERT_TRUE(store.publish_object(kChangesets, b, b + "\nsecond").ok());
    ASSERT_TRUE(store.publish_object(kChangesets, a, a + "\nfirst").ok());
    auto listed = store.list_objects(kChangesets, load);
    ASSERT_TRUE(listed.ok()) << error_of(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].body, "first");
    EXPECT_EQ((*listed)[1].body, "second");

    // The file is named for c but the record names a; this one record costs the caller the two
    // good ones as well.
    ASSERT_TRUE(store.publish_object(kChangesets, sample_id("changeset", 'c'), a + "\ncopy").ok());
    EXPECT_EQ(error_of(store.list_objects(kChangesets, load)), "named identity does not match its filename");
}

TEST(TypedObjects, PatchReceiptsAreBoundedBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        // A member pointer lets one table drive both publish methods, which share this signature.
        Status (WorkspaceStore::*publish)(std::string_view, std::string_view) const;
        std::string_view prefix;
        std::string_view directory;
        std::string too_large;
        std::string bad_id;
    };
    const Case cases[] = {
        {"apply", &WorkspaceStore::publish_patch_receipt, "apply", "patch-applies",
         "patch apply receipt exceeds 131072 bytes", "patch apply ID has an invalid prefix"},
        {"undo", &WorkspaceStore::publish_patch_undo_receipt, "revert", "patch-undos",
         "patch undo receipt exceeds 131072 bytes", "patch undo receipt ID has an invalid prefix"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WorkspaceStore store = open_store(dir);
        const std::string fits = sample_id(c.prefix, '1');
        const std::string over = sample_id(c.prefix, '2');
        // The parentheses around store.*c.publish are needed because a call binds tighter than the
        // member-pointer operator.
        EXPECT_TRUE((store.*c.publish)(fits, std::string(128 * 1024, 'r')).ok());
        EXPECT_EQ(read_file(dir / "objects" / c.directory / (fits + ".json")).size(), 128u * 1024);
        // One byte over the bound is refused here at publish time, and the next check shows that
        // no file was left behind.
        EXPECT_EQ(error_of((store.*c.publish)(over, std::string(128 * 1024 + 1, 'r'))), c.too_large);
        EXPECT_FALSE(std::filesystem::exists(dir / "objects" / c.directory / (over + ".json")));
        // "rev" belongs to neither receipt kind; it is also the start of "revert", and the undo
        // case still refuses it.
        EXPECT_EQ(error_of((store.*c.publish)(sample_id("rev", '3'), "{}")), c.bad_id);
    }
}

// ---------------------------------------------------------------- declarations and changesets

namespace {

// Only the intent varies between calls, and that is enough to give two declarations different
// change ids. EXPECT is used because ASSERT returns without a value and cannot stand in a function
// that returns one.
ChangeDeclaration declaration(std::string intent) {
    auto d = ChangeDeclaration::create(sample_id("ds", '1'), "imagefolder", sample_id("rev", '2'),
                                       sample_id("inventory", '3'), std::move(intent), "TASK-1", "agent", "0.9.0");
    EXPECT_TRUE(d.ok());
    return std::move(d).value();
}

// Only the modified count varies between calls, which gives the records different ids. Summary
// members not named in the braces keep their defaults.
DatasetChangeset changeset(std::uint64_t modified) {
    auto c = DatasetChangeset::create_record(sample_id("chg", '7'), sample_id("ds", '1'), sample_id("rev", '2'),
                                             sample_id("recordstate", '5'), sample_id("recordstate", '6'),
                                             {.modified = modified, .semantic_diff_available = true});
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
}

}  // namespace

TEST(StoredChangeRecords, PublishLoadAndListBothKinds) {
    TempDir dir;
    WorkspaceStore store = open_store(dir);
    ChangeDeclaration a = declaration("first"), b = declaration("second");
    ASSERT_TRUE(store.publish_change_declaration(a).ok());
    ASSERT_TRUE(store.publish_change_declaration(b).ok());
    // Publishing a again is accepted and adds nothing: the listing below still has two entries.
    ASSERT_TRUE(store.publish_change_declaration(a).ok());
    EXPECT_EQ(read_file(dir / "objects" / "change-declarations" / (a.change_id + ".json")), *a.to_json());
    auto loaded = store.load_change_declaration(a.change_id);
    ASSERT_TRUE(loaded.ok()) << error_of(loaded);
    EXPECT_EQ(loaded->intent, "first");
    auto declarations = store.list_change_declarations();
    ASSERT_TRUE(declarations.ok()) << error_of(declarations);
    ASSERT_EQ(declarations->size(), 2u);
    // The test does not know which intent gets the smaller id, so it checks the order of the ids
    // alone.
    EXPECT_LT((*declarations)[0].change_id, (*declarations)[1].change_id);

    // The two declarations already stored do not show up here, as each kind is listed from its own
    // directory.
    EXPECT_TRUE(store.list_changesets()->empty());
    DatasetChangeset c = changeset(1), d = changeset(2);
    ASSERT_TRUE(store.publish_changeset(c).ok());
    ASSERT_TRUE(store.publish_changeset(d).ok());
    auto changeset_loaded = store.load_changeset(d.changeset_id);
    ASSERT_TRUE(changeset_loaded.ok()) << error_of(changeset_loaded);
    // The 2 passed to changeset(2) must survive the trip through JSON and back.
    EXPECT_EQ(changeset_loaded->record_summary->modified, 2u);
    EXPECT_EQ(store.list_changesets()->size(), 2u);
}

// Stores one record's JSON under the id of another record of the same kind. The typed publish
// calls take no separate id, so the files are written straight to disk.
TEST(StoredChangeRecords, ACopyUnderAnotherNameIsRefusedAndFailsTheListing) {
    struct Case {
        const char* name;
        std::string directory, good_id, other_id, bytes, mismatch;
        // Both callbacks reduce their result to the text of error_of, so kinds with different
        // result types fit one table.
        std::function<std::string(const WorkspaceStore&, const std::string&)> load;
        std::function<std::string(const WorkspaceStore&)> list;
    };
    ChangeDeclaration a = declaration("first"), b = declaration("second");
    DatasetChangeset c = changeset(1), d = changeset(2);
    const Case cases[] = {
        {"declaration", "change-declarations", a.change_id, b.change_id, *a.to_json(),
         "change declaration identity does not match its filename",
         [](const WorkspaceStore& s, const std::string& i) { return error_of(s.load_change_declaration(i)); },
         [](const WorkspaceStore& s) { return error_of(s.list_change_declarations()); }},
        {"changeset", "changesets", c.changeset_id, d.changeset_id, *c.to_json(),
         "dataset changeset identity does not match its filename",
         [](const WorkspaceStore& s, const std::string& i) { return error_of(s.load_changeset(i)); },
         [](const WorkspaceStore& s) { return error_of(s.list_changesets()); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        WorkspaceStore store = open_store(dir);
        const auto kind_dir = dir / "objects" / k.directory;
        std::filesystem::create_directories(kind_dir);
        write_file(kind_dir / (k.good_id + ".json"), k.bytes);
        // The bytes load under their own name first, so the refusal that follows can come only
        // from the changed name. "ok" is what error_of gives for success.
        EXPECT_EQ(k.load(store, k.good_id), "ok");
        write_file(kind_dir / (k.other_id + ".json"), k.bytes);
        EXPECT_EQ(k.load(store, k.other_id), k.mismatch);
        // The good file is still in the directory, but the listing fails all the same.
        EXPECT_EQ(k.list(store), k.mismatch);
    }
}

}  // namespace vostrel_core::store
