/*
 * Checks a patch request both as a value and as a JSON file. Most tests start from one valid
 * request and change a part of it, then expect either success or an exact refusal. Validation
 * judges the fields of a request in memory, while the file reader adds its own conditions: UTF-8,
 * strict JSON, a size bound and a direct regular file.
 */
#include "patch/request.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "temp_dir.hpp"

namespace vostrel_core::patch {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::write_file;

const std::string kRequestHex(64, 'a');

// The starting point for the edits below. Each of the last two members pairs a present flag with a
// value; here the patch turns the number 1 into 2.
JsonlPatchRequest valid_request() {
    return JsonlPatchRequest{"vostrel",
                             "jsonl_field_patch",
                             1,
                             "review_" + kRequestHex,
                             "recordstate_" + kRequestHex,
                             "fnd_0123456789abcdef0123_0001",
                             "rid_" + kRequestHex,
                             "record_" + kRequestHex,
                             {true, json::Value::number_text("1")},
                             {true, json::Value::number_text("2")}};
}

std::string message_of(const Status& status) { return status.ok() ? "" : status.error().render(); }

TEST(PatchRequest, ValidationRefusesInOrder) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; kRequestHex has
        // namespace scope.
        void (*edit)(JsonlPatchRequest&);
        std::string message;
    };
    const Case cases[] = {
        {"schema", [](JsonlPatchRequest& r) { r.schema_version = 2; },
         "unsupported JSONL patch request identity or schema"},
        {"kind", [](JsonlPatchRequest& r) { r.kind = "x"; }, "unsupported JSONL patch request identity or schema"},
        {"report prefix", [](JsonlPatchRequest& r) { r.report_content_id = "review-" + kRequestHex; },
         "report content ID has an invalid prefix"},
        {"report short", [](JsonlPatchRequest& r) { r.report_content_id = "review_" + kRequestHex.substr(1); },
         "report content ID is invalid"},
        {"content not hex", [](JsonlPatchRequest& r) { r.record_content_id = "record_" + std::string(64, 'g'); },
         "record content ID is invalid"},
        {"finding five digits", [](JsonlPatchRequest& r) { r.finding_id = "fnd_0123456789abcdef0123_00001"; },
         "finding ID is invalid"},
        {"finding no underscore", [](JsonlPatchRequest& r) { r.finding_id = "fnd0123456789abcdef0123_0001"; },
         "finding ID has an invalid prefix"},
        {"absent with value", [](JsonlPatchRequest& r) { r.before = {false, json::Value::number_text("0")}; },
         "JSONL patch before value must be null when present is false"},
        {"array after", [](JsonlPatchRequest& r) { r.after = {true, json::Value(json::Array{json::Value(1)})}; },
         "JSONL patch after value must be a scalar or null"},
        {"identical absent", [](JsonlPatchRequest& r) { r.before = r.after = {false, json::Value()}; },
         "JSONL patch before and after states are identical"},
    };
    for (const Case& c : cases) {
        // A fresh valid request for each case, so one edit cannot hide or cause the refusal of the
        // next.
        JsonlPatchRequest r = valid_request();
        c.edit(r);
        Status st = r.validate();
        ASSERT_FALSE(st.ok()) << c.name;
        EXPECT_EQ(message_of(st), c.message) << c.name;
        EXPECT_TRUE(st.error().is<core::InvalidArgumentError>()) << c.name;
    }
}

TEST(PatchRequest, DistinctStatesPass) {
    JsonlPatchRequest r = valid_request();
    // Numbers keep their text, so 1 and 1.0 count as two states although their values are equal.
    r.after = {true, json::Value::number_text("1.0")};  // 1 and 1.0 differ
    EXPECT_TRUE(r.validate().ok());
    // A member that is present with null differs from a missing member, so this is a real change.
    r.before = {true, json::Value()};
    r.after = {false, json::Value()};  // null member to absent member
    EXPECT_TRUE(r.validate().ok());
    r.report_content_id = "review_" + std::string(64, 'A');  // upper case passes here
    EXPECT_TRUE(r.validate().ok());
}

TEST(PatchRequest, WrittenFileReadsBackToIdenticalBytes) {
    TempDir dir;
    JsonlPatchRequest r = valid_request();
    // The two-byte é and the quotation marks make the round trip depend on UTF-8 and on escaping.
    r.after = {true, json::Value("caf\xc3\xa9 \"q\"")};
    std::string bytes = r.to_json();
    EXPECT_EQ(bytes.rfind("{\n  \"namespace\": \"vostrel\",\n  \"kind\": \"jsonl_field_patch\",", 0), 0u);
    EXPECT_NE(bytes.back(), '\n');
    write_file(dir / "r.json", bytes);
    auto back = JsonlPatchRequest::from_path(dir / "r.json");
    ASSERT_TRUE(back.ok()) << back.error().render();
    EXPECT_EQ(*back, r);
    EXPECT_EQ(back->to_json(), bytes);
    // The file's reader is the bytes' reader.
    EXPECT_EQ(JsonlPatchRequest::from_json(bytes).value(), r);
}

TEST(PatchRequest, FileRefusals) {
    TempDir dir;
    const std::string good = valid_request().to_json();
    auto with_extra = good;
    // Index 1 is just after the opening brace, so the unknown member comes first in the object.
    with_extra.insert(1, "\"comment\": 1,");
    struct Case {
        std::string bytes;
        std::string prefix;
    };
    // 256 is one above the largest u8, and this error is reported although other fields are
    // missing from that object. An array is read as the fields in order, so its first element has
    // to be a string. The byte 0xff cannot occur in UTF-8.
    const Case cases[] = {
        {with_extra, "JSONL patch request is invalid: unknown field `comment`, expected one of `namespace`"},
        {good + " x", "JSONL patch request is invalid: trailing characters at line"},
        {"{\"namespace\":\"vostrel\",\"kind\":\"jsonl_field_patch\",\"schema_version\":256}",
         "JSONL patch request is invalid: invalid value: integer `256`, expected u8"},
        {"[1]", "JSONL patch request is invalid: invalid type: integer `1`, expected a string"},
        {"\xff", "JSONL patch request is not valid UTF-8"},
    };
    for (const Case& c : cases) {
        write_file(dir / "r.json", c.bytes);
        auto read = JsonlPatchRequest::from_path(dir / "r.json");
        ASSERT_FALSE(read.ok()) << c.prefix;
        // Just the start is compared, as the messages go on with details such as the remaining
        // field names or the position.
        EXPECT_EQ(read.error().render().rfind(c.prefix, 0), 0u) << read.error().render();
        EXPECT_TRUE(read.error().is<core::InvalidArgumentError>());
    }
}

TEST(PatchRequest, SizeBoundAndDirectFile) {
    TempDir dir;
    std::string good = valid_request().to_json();
    // Trailing spaces are JSON whitespace, so the padded file stays valid at exactly
    // kMaxPatchRequestBytes. One more space takes it over the bound.
    std::string padded = good + std::string(kMaxPatchRequestBytes - good.size(), ' ');
    write_file(dir / "exact.json", padded);
    EXPECT_TRUE(JsonlPatchRequest::from_path(dir / "exact.json").ok());
    write_file(dir / "over.json", padded + " ");
    EXPECT_EQ(JsonlPatchRequest::from_path(dir / "over.json").error().render(),
              "JSONL patch request exceeds 1048576 bytes");

    stdfs::create_symlink(dir / "exact.json", dir / "link.json");
    EXPECT_EQ(JsonlPatchRequest::from_path(dir / "link.json").error().render(), "cannot open JSONL patch request");
    // A blocking open for reading would wait for a writer, and this FIFO has none; the reader must
    // come back with a refusal instead.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(JsonlPatchRequest::from_path(dir / "fifo").error().render(),
              "JSONL patch request must be a direct regular file");
    EXPECT_EQ(JsonlPatchRequest::from_path(dir.path()).error().render(),
              "JSONL patch request must be a direct regular file");
}

}  // namespace
}  // namespace vostrel_core::patch
